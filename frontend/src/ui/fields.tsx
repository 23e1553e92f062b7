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

export interface Choice { value: string; label: string; lang?: string }

// A one-of-many choice drawn by the page: a button that opens a list of
// bounded height which scrolls, so every choice (the last one too) can be
// seen and reached whatever fonts its names fall back to, which the
// toolkit's own pop-up list does not promise. Keyboard: arrows, Home/End,
// Enter or Space to choose, Escape to close; a click elsewhere closes it.
export function ChoiceList({
  id, labelledBy, describedBy, value, choices, onChange, disabled,
}: {
  id: string; labelledBy: string; describedBy?: string; value: string; choices: Choice[];
  onChange: (v: string) => void; disabled?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const boxRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const chosen = Math.max(0, choices.findIndex((c) => c.value === value));
  const current = choices[chosen];

  useEffect(() => {
    if (!open) return undefined;
    const away = (e: PointerEvent) => {
      if (!boxRef.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', away);
    return () => document.removeEventListener('pointerdown', away);
  }, [open]);
  useEffect(() => {
    if (!open) return;
    listRef.current?.focus();
    listRef.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.scrollIntoView?.({ block: 'nearest' });
  }, [open, active]);

  const show = () => {
    setActive(chosen);
    setOpen(true);
  };
  const choose = (i: number) => {
    const c = choices[i];
    setOpen(false);
    buttonRef.current?.focus();
    if (c && c.value !== value) onChange(c.value);
  };
  const onListKey = (e: React.KeyboardEvent) => {
    const last = choices.length - 1;
    const moves: Record<string, number> = { ArrowDown: Math.min(last, active + 1), ArrowUp: Math.max(0, active - 1), Home: 0, End: last };
    if (e.key in moves) setActive(moves[e.key]);
    else if (e.key === 'Enter' || e.key === ' ') choose(active);
    else if (e.key === 'Escape') {
      setOpen(false);
      buttonRef.current?.focus();
    } else if (e.key === 'Tab') setOpen(false);
    else return;
    if (e.key !== 'Tab') e.preventDefault();
  };

  return (
    <div ref={boxRef} className="relative">
      <button
        ref={buttonRef}
        id={id}
        type="button"
        className="field select-like truncate text-left"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={`${id}-list`}
        aria-labelledby={`${labelledBy} ${id}`}
        aria-describedby={describedBy}
        disabled={disabled}
        lang={current?.lang}
        title={current?.label}
        onClick={() => (open ? setOpen(false) : show())}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            show();
          }
        }}
      >
        {current?.label ?? ''}
      </button>
      {open && (
        <ul
          ref={listRef}
          id={`${id}-list`}
          role="listbox"
          tabIndex={-1}
          aria-labelledby={labelledBy}
          aria-activedescendant={`${id}-opt-${active}`}
          className="absolute inset-x-0 top-full z-30 mt-1 max-h-64 overflow-y-auto rounded-md border border-neutral-600 bg-neutral-950 py-1 shadow-lg outline-none"
          onKeyDown={onListKey}
        >
          {choices.map((c, i) => (
            <li
              key={c.value || '-'}
              id={`${id}-opt-${i}`}
              role="option"
              data-index={i}
              aria-selected={i === chosen}
              lang={c.lang}
              className={`cursor-pointer px-2.5 py-1.5 text-sm leading-6 text-neutral-100 ${i === active ? 'bg-neutral-700' : ''} ${i === chosen ? 'font-semibold' : ''}`}
              onPointerEnter={() => setActive(i)}
              onClick={() => choose(i)}
            >
              {c.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
