// The write queue: every write to the store runs after every write queued
// before it has ended, whatever their outcome, so edits reach the core in
// the order they were made. The queue's tail is its only state.
const queue = { tail: Promise.resolve() as Promise<unknown> };

// Runs `fn` after every write queued before it has ended, whatever their
// outcome; the returned promise carries `fn`'s own outcome.
export function enqueueWrite<T>(fn: () => Promise<T>): Promise<T> {
  const run = queue.tail.then(fn, fn);
  queue.tail = run.catch(() => undefined);
  return run;
}

// Resolves once the queue is still: a write queued while waiting extends
// the tail, and is waited for too.
export async function waitForQueue(): Promise<void> {
  for (;;) {
    const tail = queue.tail;
    await tail;
    if (tail === queue.tail) return;
  }
}

// For tests: an empty queue.
export function resetWrites(): void {
  queue.tail = Promise.resolve();
}
