import type { ReactNode } from 'react';

// One card of the settings column, titled by its legend.
export function Fieldset({ legend, children }: { legend: string; children: ReactNode }) {
  return (
    <fieldset className="card grid gap-3">
      <legend className="px-1 text-sm font-semibold text-neutral-100">{legend}</legend>
      {children}
    </fieldset>
  );
}
