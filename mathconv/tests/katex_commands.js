// Prints every command and environment the given KaTeX build accepts, one a line: the name, a
// tab, and the shortest use of it KaTeX renders without error. The first line is "%katex" and
// the build's version. Names are the string literals of katex.js, read line by line so that a
// stray quote in a regular expression spoils one line only, kept when some use of them renders.
'use strict';
const fs = require('fs');
const path = process.argv[2];
const src = fs.readFileSync(path, 'utf8');
const katex = require(path);
// \show and \message print to the console, and KaTeX warns there of missing metrics
console.log = console.warn = console.info = () => {};

const literals = new Set();
for (const line of src.split('\n'))
  for (const re of [/"((?:[^"\\]|\\.)*)"/g, /'((?:[^'\\]|\\.)*)'/g])
    for (const m of line.matchAll(re)) {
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
  '{1em}', '{1em}{1em}', '{1em}{x}', '(x)', '(){0pt}{0}{x}{y}', '( x \\right)', '.x\\right.',
  '\\def\\foo{x}\\foo', '+{1mu}{1em}'];
// Commands that only stand inside a construct: $ is the command.
const PLACES = ['$ x\\egroup', '$ x\\endgroup', '\\bgroup x$', '\\begingroup x$', '\\sum$_x', '\\left( x $)', '\\left( x $| y\\right)',
  '\\begin{array}{c}$ x\\end{array}', '\\begin{matrix}x$ y\\end{matrix}',
  '\\text{$x\\)}', '\\text{\\(x$}',
  '${matrix}x\\end{matrix}', '\\begin{matrix}x${matrix}'];
const uses = ['%katex\t' + katex.version];
for (const s of [...literals].sort()) {
  if (/^\\([a-zA-Z]+\*?|[^a-zA-Z])$/.test(s)) {
    let use = ARGS.map((a) => s + a).find(accepted);
    if (!use) use = ['', '{e}', 'e'].map((a) => '\\text{' + s + a + '}').find(accepted);
    if (!use) use = PLACES.map((p) => p.replace('$', s)).find(accepted);
    if (use) uses.push(s + '\t' + use);
  } else if (/^[a-zA-Z]+\*?$/.test(s) && s.length < 20) {
    const use = ['', '{c}', '{1}'].map((a) => '\\begin{' + s + '}' + a + 'x\\end{' + s + '}')
      .find(accepted);
    if (use) uses.push('{' + s + '}\t' + use);
  }
}
process.stdout.write(uses.join('\n') + '\n');
