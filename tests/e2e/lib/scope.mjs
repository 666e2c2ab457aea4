// Per-test cleanup. node:test runs a test's after hooks in the order they
// were added; ours must run newest first (daemon, then its peer and cloud,
// then the folder they lived in), so each test gets one hook that unwinds a
// stack. Every step runs even when an earlier one failed; the first error
// then fails the test.
const scopes = new WeakMap();

async function unwind(stack) {
  const errors = [];
  while (stack.length) {
    const step = stack.pop();
    try {
      await step();
    } catch (err) {
      errors.push(err);
    }
  }
  if (errors.length === 1) throw errors[0];
  if (errors.length > 1) throw new AggregateError(errors, errors.map((e) => e.message).join('\n---\n'));
}

// Runs `step` when the test `t` ends, whatever its outcome.
export function defer(t, step) {
  let stack = scopes.get(t);
  if (!stack) {
    stack = [];
    scopes.set(t, stack);
    t.after(() => unwind(stack));
  }
  stack.push(step);
}

// A scope outside the test runner (the benchmark drives the same launchers):
// pass `t` where a test context goes; close() runs its steps, newest first.
export function openScope() {
  const hooks = [];
  const t = { after: (hook) => hooks.push(hook) };
  return { t, close: async () => { for (const hook of hooks.splice(0)) await hook(); } };
}

// Last line of defence: a test file whose process ends (or is interrupted)
// with children still running takes them along, so no daemon outlives the run.
const liveChildren = new Set();

export function trackChild(child) {
  liveChildren.add(child);
  child.once('close', () => liveChildren.delete(child));
}

process.once('exit', () => {
  for (const child of liveChildren) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
});
