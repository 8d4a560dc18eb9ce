// Typesets each line of standard input (a JSON string holding LaTeX) with the given KaTeX
// build and the options the tablet's pages use; prints one line for each: "ok", or KaTeX's
// error as a JSON string.
'use strict';
const katex = require(process.argv[2]);
const input = require('fs').readFileSync(0, 'utf8');
for (const line of input.split('\n')) {
  if (!line) continue;
  // As the document mirror does: inline, else as a display equation (a numbered one).
  let error = null;
  for (const displayMode of [false, true]) {
    try {
      katex.renderToString(JSON.parse(line),
          {displayMode, throwOnError: true, strict: 'ignore', trust: false});
      error = null;
      break;
    } catch (e) {
      error = error || e;
    }
  }
  process.stdout.write(error ? JSON.stringify(String(error.message)) + '\n' : 'ok\n');
}
