import { useEffect, useRef, useState } from 'react';

// A number input that lets the user type freely and reports only valid
// numbers, limited to [min, max]; shown with `decimals` digits when idle.
export function NumberField({
  id, label, value, onChange, min, max, step = 1, decimals = 0, disabled,
}: {
  id: string; label: string; value: number; onChange: (v: number) => void; min: number; max: number;
  step?: number; decimals?: number; disabled?: boolean;
}) {
  const fmt = (v: number) => (Number.isFinite(v) ? v.toFixed(decimals) : '');
  const [text, setText] = useState(fmt(value));
  const focused = useRef(false);
  useEffect(() => {
    if (!focused.current) setText(fmt(value));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value, decimals]);
  return (
    <div>
      <label htmlFor={id} className="field-label">
        {label}
      </label>
      <input
        id={id}
        className="field tabular-nums"
        type="number"
        inputMode="decimal"
        min={min}
        max={max}
        step={step}
        value={text}
        disabled={disabled}
        onFocus={() => {
          focused.current = true;
        }}
        onBlur={() => {
          focused.current = false;
          setText(fmt(value));
        }}
        onChange={(e) => {
          setText(e.target.value);
          const n = Number(e.target.value);
          if (e.target.value.trim() !== '' && Number.isFinite(n)) {
            const rounded = decimals === 0 ? Math.round(n) : n;
            onChange(Math.min(max, Math.max(min, rounded)));
          }
        }}
      />
    </div>
  );
}
