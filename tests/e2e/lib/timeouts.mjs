// Sanitizer builds run the daemon several times slower; every wait in the
// suite goes through scaled() so one factor covers them all.
const buildType = (process.env.MEDIARELAY_BUILD_TYPE || '').toLowerCase();

export const isAsanBuild = buildType === 'asan';
export const isTsanBuild = buildType === 'tsan';
export const timeFactor = isAsanBuild || isTsanBuild ? 3 : 1;

export function scaled(ms) {
  return ms * timeFactor;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
