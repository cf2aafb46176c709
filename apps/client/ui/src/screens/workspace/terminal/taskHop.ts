// The terminal parses each write from a timer it sets itself (setTimeout 0) and reports it done from inside
// that timer. Writing the next reply straight from that report would set the next timer from inside the
// last one: browsers delay such nested timers by at least 4 ms once five deep, which during a flood is a
// pause after every reply. Each report is therefore passed on from a task of its own, a message on a
// channel, where a timer counts as new again.

export interface TaskHop {
  // Calls `then` from a task of its own, in the order of the calls.
  hop(then: () => void): void;
  // Drops what still waits; later hops do nothing.
  close(): void;
}

export function createTaskHop(): TaskHop {
  const channel = new MessageChannel();
  let waiting: (() => void)[] = [];
  channel.port1.onmessage = () => waiting.shift()?.();
  return {
    hop(then) {
      if (!channel.port1.onmessage) return;
      waiting.push(then);
      channel.port2.postMessage(null);
    },
    close() {
      channel.port1.onmessage = null;
      channel.port1.close();
      waiting = [];
    },
  };
}
