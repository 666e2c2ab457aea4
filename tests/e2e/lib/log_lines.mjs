// Log lines compared one by one: a string must be the line, a RegExp must
// match it (for lines that carry libcurl's own words, with ports and paths
// of the moment in them).
import assert from 'node:assert/strict';

export function assertLogLines(actual, expected, message) {
  const shown = `${message ? `${message}\n` : ''}${actual.join('\n')}`;
  assert.equal(actual.length, expected.length, shown);
  expected.forEach((want, i) => {
    if (want instanceof RegExp) assert.match(actual[i], want, shown);
    else assert.equal(actual[i], want, shown);
  });
}

// libcurl's line for a failed transfer: its code, then its text.
export function transferError(code, text = '.+') {
  return new RegExp(`^transfer error:${code} ${text}$`);
}
