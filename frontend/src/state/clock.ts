// Clock texts of the editors: HH:MM:SS.mmm out, and several forms in.

const pad = (n: number, w: number) => String(n).padStart(w, '0');

export function formatClock(ms: number): string {
  let v = Math.round(Number.isFinite(ms) ? ms : 0);
  if (v < 0) v = 0;
  const milli = v % 1000;
  const total = Math.floor(v / 1000);
  const s = total % 60;
  const m = Math.floor(total / 60) % 60;
  const h = Math.floor(total / 3600);
  return `${pad(h, 2)}:${pad(m, 2)}:${pad(s, 2)}.${pad(milli, 3)}`;
}

export const clockFormatError = 'Use HH:MM:SS.mmm or seconds.';
export const clockRangeError = 'Minutes and seconds must be below 60.';

// Accepts "90", "1:30.5", "01:02:03.004"; throws an Error with one of the
// two messages above otherwise.
export function parseClock(text: string): number {
  const parts = text.trim().split(':');
  if (parts.length > 3) throw new Error(clockFormatError);
  const last = parts.length - 1;
  parts.forEach((p, i) => {
    const ok = i === last ? /^\d+(\.\d{1,3})?$/.test(p) : /^\d+$/.test(p);
    if (!ok) throw new Error(clockFormatError);
  });
  const values = parts.map(Number);
  if (parts.length >= 2 && values[last] >= 60) throw new Error(clockRangeError);
  if (parts.length === 3 && values[1] >= 60) throw new Error(clockRangeError);
  const seconds = values.reduce((acc, v) => acc * 60 + v, 0);
  return Math.round(seconds * 1000);
}

export function formatDuration(ms: number): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '0:00';
  const total = Math.floor(ms / 1000);
  const s = total % 60;
  const m = Math.floor(total / 60) % 60;
  const h = Math.floor(total / 3600);
  return h > 0 ? `${h}:${pad(m, 2)}:${pad(s, 2)}` : `${Math.floor(total / 60)}:${pad(s, 2)}`;
}
