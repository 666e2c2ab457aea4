// The stripped daemon's size on each architecture, and its section of
// bench/RESULTS.md: written by a full run and by `bash scripts/bench.sh
// --sizes` alike, which builds each binary the way a device image takes it
// (RelWithDebInfo, then stripped), and what each part costs when the linker's
// map lies beside the binary (<binary>.map). bench/analysis.md reads them.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { markedSection, markedSectionOf, writeMarkedSection } from './sections.mjs';
import { PARTS, sizeParts } from './size_parts.mjs';

const LABEL = 'binary sizes';

// The camera's architecture first.
const ARCHES = {
  armhf: { strip: 'arm-linux-gnueabihf-strip', name: '32-bit ARM (armhf)' },
  arm64: { strip: 'aarch64-linux-gnu-strip', name: '64-bit ARM (arm64)' },
  x86_64: { strip: 'strip', name: 'x86-64' },
};

// `binaries` maps an architecture to its unstripped daemon; a copy of each is
// stripped in `dir`. Each result: { bytes, parts } (parts null without a map).
export function strippedSizes(binaries, dir) {
  const sizes = {};
  for (const [arch, binary] of Object.entries(binaries)) {
    if (!ARCHES[arch]) throw new Error(`--size-binary: no architecture ${arch} (${Object.keys(ARCHES).join(', ')})`);
    const copy = path.join(dir, `mediarelay-${arch}`);
    fs.copyFileSync(binary, copy);
    execFileSync(ARCHES[arch].strip, ['--strip-all', copy]);
    const bytes = fs.statSync(copy).size;
    const map = `${binary}.map`;
    sizes[arch] = { bytes, parts: fs.existsSync(map) ? sizeParts(map, bytes) : null };
  }
  console.log('sizes:', JSON.stringify(sizes));
  return sizes;
}

const bytesText = (n) => n.toLocaleString('en-US');

function partsTable(sizes, arches) {
  const lines = [
    `| part | ${arches.map((a) => ARCHES[a].name).join(' | ')} |`,
    `|---|${arches.map(() => '---:').join('|')}|`,
  ];
  for (const [key, name] of Object.entries(PARTS)) {
    lines.push(`| ${name} | ${arches.map((a) => (sizes[a].parts ? bytesText(sizes[a].parts[key]) : '-')).join(' | ')} |`);
  }
  lines.push(`| **stripped \`mediarelay\`** | ${arches.map((a) => `**${bytesText(sizes[a].bytes)}**`).join(' | ')} |`);
  return lines.join('\n');
}

export function renderSizesSection(sizes, date) {
  const arches = Object.keys(ARCHES).filter((arch) => sizes[arch] !== undefined);
  return markedSection(LABEL, `## Size of the daemon

\`bash scripts/bench.sh --sizes\` (or a full run), at ${date}: \`mediarelay\` built
RelWithDebInfo (the ARM ones with \`cmake/arm-linux-gnueabihf.cmake\` and
\`cmake/aarch64-linux-gnu.cmake\`), the C++ runtime linked statically, then
\`<triple>-strip --strip-all\`; bytes in the file. The parts are what the linker's map puts
into the file from each input (the static runtime's parts by archive member); what the map
does not account for is ELF layout: headers, the section table, alignment between segments.
The reading of these figures is under "Size of the daemon, part by part" below.

${partsTable(sizes, arches)}`);
}

export const sizesSectionOf = (text) => markedSectionOf(text, LABEL);
export const writeSizesSection = (file, section) => writeMarkedSection(file, LABEL, section);
