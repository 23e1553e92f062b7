// Service methods are addressed by the 32-bit FNV-1a hash of
// "main.<Service>.<Method>", over the name's UTF-8 bytes.
export function methodID(service: string, method: string): number {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(`main.${service}.${method}`)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}
