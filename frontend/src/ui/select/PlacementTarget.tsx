import { type CSSProperties, type ReactNode, type RefObject, useEffect, useRef, useState } from 'react';
import { draggedPct } from '../../state/project';

// A transparent target over the preview that the user drags (or moves with
// the arrow keys) to place the banner or the subtitles. While it moves,
// `onDrag` gets each placement it passes through (for a live preview) and
// `onDragEnd` the end of the move, before `onPlace` commits a release.
// While `disabled` (a run starting or working) it neither drags nor moves,
// like the fields of the settings column.
export function PlacementTarget({
  label, x, y, canvas, onPlace, onDrag, onDragEnd, children, style, disabled,
}: {
  label: string; x: number; y: number; canvas: RefObject<HTMLDivElement>;
  onPlace: (x: number, y: number) => void; onDrag?: (x: number, y: number) => void; onDragEnd?: () => void;
  children: ReactNode; style?: CSSProperties; disabled: boolean;
}) {
  const [offset, setOffset] = useState<{ dx: number; dy: number } | null>(null);
  const start = useRef<{ px: number; py: number } | null>(null);
  const cx = x === 0 && y === 0 ? 50 : x;
  const cy = x === 0 && y === 0 ? 50 : y;
  useEffect(() => {
    if (!disabled) return;
    start.current = null;
    setOffset(null);
  }, [disabled]);
  // The placement a pointer movement gives; null on a canvas of zero size.
  const dragged = (dx: number, dy: number): [number, number] | null => {
    const r = canvas.current?.getBoundingClientRect();
    const w = r?.width ?? 0;
    const h = r?.height ?? 0;
    if (!(w > 0) || !(h > 0)) return null;
    return [draggedPct(x, dx, w), draggedPct(y, dy, h)];
  };
  const finish = (dx: number, dy: number) => {
    const at = dragged(dx, dy);
    onDragEnd?.();
    if (!at) onPlace(x, y);
    else onPlace(at[0], at[1]);
  };
  return (
    <div
      role="button"
      tabIndex={disabled ? -1 : 0}
      aria-label={label}
      title={label}
      aria-disabled={disabled || undefined}
      className={`absolute ${disabled ? 'pointer-events-none' : 'cursor-move'} touch-none select-none rounded outline-dashed outline-1 outline-transparent hover:outline-sky-300/70 focus-visible:outline-sky-400`}
      style={{
        left: `${cx}%`,
        top: `${cy}%`,
        transform: `translate(calc(-50% + ${offset?.dx ?? 0}px), calc(-50% + ${offset?.dy ?? 0}px))`,
        ...style,
      }}
      onPointerDown={(e) => {
        if (disabled) return;
        (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
        start.current = { px: e.clientX, py: e.clientY };
        setOffset({ dx: 0, dy: 0 });
      }}
      onPointerMove={(e) => {
        if (!start.current || disabled) return;
        const dx = e.clientX - start.current.px;
        const dy = e.clientY - start.current.py;
        setOffset({ dx, dy });
        const at = dragged(dx, dy);
        if (at) onDrag?.(at[0], at[1]);
      }}
      onPointerUp={(e) => {
        if (!start.current || disabled) return;
        const dx = e.clientX - start.current.px;
        const dy = e.clientY - start.current.py;
        start.current = null;
        setOffset(null);
        finish(dx, dy);
      }}
      onPointerCancel={() => {
        start.current = null;
        setOffset(null);
        onDragEnd?.();
      }}
      onKeyDown={(e) => {
        const step = e.shiftKey ? 5 : 1;
        const moves: Record<string, [number, number]> = {
          ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step],
        };
        const m = moves[e.key];
        if (!m || disabled) return;
        e.preventDefault();
        const nx = Math.min(100, Math.max(0, x + m[0]));
        const ny = Math.min(100, Math.max(0, y + m[1]));
        onDrag?.(nx, ny);
        onPlace(nx, ny);
      }}
      onKeyUp={(e) => {
        if (e.key.startsWith('Arrow')) onDragEnd?.();
      }}
    >
      {children}
    </div>
  );
}
