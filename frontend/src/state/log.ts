// Console lines of the page, each starting with "[tavrel] ".
type Attrs = Record<string, unknown>;

const line = (msg: string) => `[tavrel] ${msg}`;

export const log = {
  info(msg: string, attrs?: Attrs) {
    if (attrs) console.info(line(msg), attrs);
    else console.info(line(msg));
  },
  warn(msg: string, attrs?: Attrs) {
    if (attrs) console.warn(line(msg), attrs);
    else console.warn(line(msg));
  },
  error(msg: string, attrs?: Attrs) {
    if (attrs) console.error(line(msg), attrs);
    else console.error(line(msg));
  },
};

export const messageOf = (e: unknown): string => (e instanceof Error ? e.message : String(e));

// Outside text (a failure's message, a path) as the page shows it: a
// message of any length from a bridge answer or a tool's output is cut to
// a length a notice or a details fold can hold, its end marked.
export const shownTextMax = 4000;
export const boundedText = (s: string): string => (s.length > shownTextMax ? `${s.slice(0, shownTextMax)}…` : s);
