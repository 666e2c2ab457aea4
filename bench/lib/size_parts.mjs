// What each part of the stripped daemon costs, read from the linker's map
// (GNU ld's -Map): the bytes each input file puts into the loaded sections,
// grouped into our code and the parts of the static C++ runtime.
import fs from 'node:fs';

// Sections the linker makes for dynamic linking, whatever the input files.
const DYNAMIC = new Set(['.interp', '.note.gnu.build-id', '.note.ABI-tag', '.gnu.hash', '.hash',
  '.dynsym', '.dynstr', '.gnu.version', '.gnu.version_r', '.rel.dyn', '.rela.dyn', '.rel.plt',
  '.rela.plt', '.plt', '.got', '.got.plt', '.dynamic', '.eh_frame_hdr', '.iplt', '.igot.plt',
  '.rel.iplt', '.rela.iplt']);
// In memory only, or dropped by strip.
const NOT_IN_FILE = /^(\.bss|\.tbss|\.comment|\.ARM\.attributes|\.debug|\.stab|\/DISCARD)/;

const DEMANGLER = new Set(['cp-demangle.o', 'vterminate.o']);
const EXCEPTION_TYPES = new Set(['functexcept.o', 'stdexcept.o', 'cow-stdexcept.o',
  'cxx11-stdexcept.o', 'system_error.o', 'snprintf_lite.o', 'bad_alloc.o', 'string-inst.o',
  'cow-string-inst.o']);

export const PARTS = {
  ours: 'our code',
  demangler: 'libstdc++: verbose terminate handler, demangler',
  exceptionRuntime: 'libstdc++: exception runtime (throw, catch, personality, type info)',
  exceptionTypes: 'libstdc++: exception types, their texts, std::string',
  runtimeRest: 'libstdc++: the rest (operator new, new handler, clock)',
  unwinder: 'libgcc_eh: the unwinder',
  libgcc: 'libgcc: arithmetic helpers',
  start: 'C start files',
  dynamic: 'dynamic linking: symbols, relocations, PLT, GOT',
  layout: 'ELF headers, section table, alignment',
};

function partOf(file) {
  const name = file.split('/').pop();
  const m = /^(.*)\((.*)\)$/.exec(name);
  const [archive, member] = m ? [m[1], m[2]] : [name, ''];
  if (archive === 'libstdc++.a') {
    if (DEMANGLER.has(member)) return 'demangler';
    if (EXCEPTION_TYPES.has(member)) return 'exceptionTypes';
    if (/^(eh_|.*type_info\.o$|tinfo)/.test(member)) return 'exceptionRuntime';
    return 'runtimeRest';
  }
  if (archive.startsWith('libgcc_eh')) return 'unwinder';
  if (archive.startsWith('libgcc')) return 'libgcc';
  if (/^(S?crt|crt)/.test(archive) || archive === 'libc_nonshared.a' || archive === 'linker stubs') return 'start';
  return 'ours';
}

// Bytes per part key; what the map does not account for of `fileBytes` (the
// stripped file) is the ELF layout's.
export function sizeParts(mapFile, fileBytes) {
  const lines = fs.readFileSync(mapFile, 'utf8').split('\n');
  const parts = Object.fromEntries(Object.keys(PARTS).map((k) => [k, 0]));
  let output = null;
  let pendingInput = false;
  for (const line of lines.slice(lines.findIndex((l) => l.startsWith('Linker script and memory map')))) {
    const out = /^(\.\S+)/.exec(line);
    if (out) output = out[1];
    // A long input section name stands alone; its address, size and file follow.
    if (/^ \S+\s*$/.test(line)) {
      pendingInput = true;
      continue;
    }
    const input = /^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$/.exec(line);
    if (input && (input[1] || pendingInput) && output && !NOT_IN_FILE.test(output)) {
      const bytes = parseInt(input[3], 16);
      if (DYNAMIC.has(output)) parts.dynamic += bytes;
      else if (input[1] === '*fill*') parts.layout += bytes;
      else parts[partOf(input[4])] += bytes;
    }
    pendingInput = false;
  }
  const accounted = Object.values(parts).reduce((a, b) => a + b, 0);
  parts.layout += fileBytes - accounted;
  return parts;
}
