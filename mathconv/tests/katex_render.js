// Typesets each line of standard input (a JSON string holding LaTeX) with the given KaTeX
// build and the options the tablet's pages use; prints one line for each: "ok", or KaTeX's
// error as a JSON string.
'use strict';
const katex = require(process.argv[2]);
const input = require('fs').readFileSync(0, 'utf8');
for (const line of input.split('\n')) {
  if (!line) continue;
  try {
    katex.renderToString(JSON.parse(line),
        {displayMode: false, throwOnError: true, strict: 'ignore', trust: false});
    process.stdout.write('ok\n');
  } catch (e) {
    process.stdout.write(JSON.stringify(String(e.message)) + '\n');
  }
}
