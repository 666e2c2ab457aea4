// Sections of bench/RESULTS.md that their own runs write: each lives between
// two markers, so a run replaces only its own and keeps the others'.
import fs from 'node:fs';

const markers = (label) => [`<!-- ${label}: begin -->`, `<!-- ${label}: end -->`];

export function markedSection(label, body) {
  const [begin, end] = markers(label);
  return `${begin}\n${body.trimEnd()}\n${end}\n`;
}

// The section of the current text, or '' when it has none.
export function markedSectionOf(text, label) {
  const [begin, end] = markers(label);
  const from = text.indexOf(begin);
  const to = text.indexOf(end);
  if (from < 0 || to < from) return '';
  return `${text.slice(from, to + end.length)}\n`;
}

// Puts `section` into the results file: in place of the old one, else ahead
// of the reading of the profile, else at the end.
export function writeMarkedSection(file, label, section) {
  const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '# Benchmark results\n';
  const old = markedSectionOf(text, label);
  let next;
  if (old) next = text.replace(old, section);
  else if (text.includes('\n## Reading of the profile')) next = text.replace('\n## Reading of the profile', `\n${section}\n## Reading of the profile`);
  else next = `${text.trimEnd()}\n\n${section}`;
  fs.writeFileSync(file, next);
}
