// Prints every command and environment the given KaTeX build accepts, one a line:
// the name, a tab, and the shortest use of it KaTeX renders without error.
// Names are taken from the string literals of katex.js and kept only when KaTeX takes them.
'use strict';
const fs = require('fs');
const path = process.argv[2];
const src = fs.readFileSync(path, 'utf8');
const katex = require(path);

const literals = new Set();
for (const re of [/"((?:[^"\\]|\\.)*)"/g, /'((?:[^'\\]|\\.)*)'/g])
  for (const m of src.matchAll(re)) {
    try {
      literals.add(JSON.parse('"' + m[1].replace(/\\'/g, "'") + '"'));
    } catch (e) {
      // not a plain string literal
    }
  }

const accepted = (tex) => {
  try {
    katex.renderToString(tex, {throwOnError: true, strict: 'ignore', displayMode: true});
    return true;
  } catch (e) {
    return false;
  }
};

// Argument shapes tried in turn; the first KaTeX accepts is the command's minimal use.
const ARGS = ['', '{x}', '{x}{y}', '{x}{y}{z}', '{red}{x}', '{red}{white}{x}', '\\foo{x}\\foo',
  '\\foo\\alpha\\foo', '65', '1em', '1mu',
  '{1em}', '{1em}{1em}', '{1em}{x}', '(x)', '(){0pt}{0}{x}{y}', '( x \\right)', '.x\\right.'];
const uses = [];
for (const s of [...literals].sort()) {
  if (/^\\([a-zA-Z]+\*?|[^a-zA-Z])$/.test(s)) {
    let use = ARGS.map((a) => s + a).find(accepted);
    if (!use) use = ['', '{e}', 'e'].map((a) => '\\text{' + s + a + '}').find(accepted);
    if (use) uses.push(s + '\t' + use);
  } else if (/^[a-zA-Z]+\*?$/.test(s) && s.length < 20) {
    const use = ['', '{c}', '{1}'].map((a) => '\\begin{' + s + '}' + a + 'x\\end{' + s + '}')
      .find(accepted);
    if (use) uses.push('{' + s + '}\t' + use);
  }
}
process.stdout.write(uses.join('\n') + '\n');
