// Layout checks run in the page: text that is cut off or spills out of its
// control, and interactive controls whose boxes overlap. Each problem is one
// line naming the element and what is wrong.
//
// What is allowed to be cut: text ending in an ellipsis (`text-overflow:
// ellipsis`) whose element, or the ellipsising ancestor, carries the whole
// text as its `title`, so the user can read it on hover (long file paths,
// the user name). Everything else must fit.
//
// Text that runs out of view inside a vertical scroll area is fine (it is
// reached by scrolling); the caller scrolls each area through and checks
// at every stop. Controls are compared within one layer: a modal dialog's
// controls with each other, the page's controls with each other.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import AxeBuilder from '@axe-core/playwright';

// The window's default size and its minimum.
export const windowSizes = [
  { width: 1200, height: 920 },
  { width: 1024, height: 740 },
];

export async function layoutProblems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const problems: string[] = [];
    const tol = 1;
    const name = (el: Element): string => {
      const text = (el.getAttribute('aria-label') || el.textContent || '').trim().replace(/\s+/g, ' ');
      const cls = typeof el.className === 'string' ? el.className.split(/\s+/).slice(0, 3).join('.') : '';
      return `<${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${cls ? `.${cls}` : ''}> "${text.slice(0, 60)}"`;
    };
    const style = (el: Element) => getComputedStyle(el);
    const clips = (v: string) => v === 'hidden' || v === 'clip';
    const scrolls = (v: string) => v === 'auto' || v === 'scroll';
    const shown = (el: Element): boolean => {
      if (!el.isConnected || el.closest('option, script, style, template, noscript')) return false;
      for (let a: Element | null = el; a; a = a.parentElement) {
        const s = style(a);
        if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return false;
        // Visually hidden text for assistive technology.
        if (s.position === 'absolute' && (s.clip.startsWith('rect(0') || s.clipPath.startsWith('inset(50%'))) return false;
      }
      const r = el.getBoundingClientRect();
      return r.width >= 2 && r.height >= 2;
    };
    const layer = (el: Element) => el.closest('[role=dialog][aria-modal=true], [role=alertdialog]');
    const inter = (a: DOMRect, b: DOMRect) => ({
      w: Math.min(a.right, b.right) - Math.max(a.left, b.left),
      h: Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top),
    });
    // The part of a box not cut off by an ancestor or by the window.
    const visibleRect = (el: Element): DOMRect | null => {
      let r = el.getBoundingClientRect();
      let { left, top, right, bottom } = r;
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const s = style(a);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        r = a.getBoundingClientRect();
        left = Math.max(left, r.left + a.clientLeft);
        top = Math.max(top, r.top + a.clientTop);
        right = Math.min(right, r.left + a.clientLeft + a.clientWidth);
        bottom = Math.min(bottom, r.top + a.clientTop + a.clientHeight);
      }
      right = Math.min(right, innerWidth);
      bottom = Math.min(bottom, innerHeight);
      return right - left > tol && bottom - top > tol ? new DOMRect(left, top, right - left, bottom - top) : null;
    };
    // An ellipsis with the whole text at hand as a title, on `el` or the
    // element that ellipsises it.
    const mayEllipsise = (el: Element, text: string): boolean => {
      for (let a: Element | null = el; a; a = a.parentElement) {
        if (style(a).textOverflow === 'ellipsis') {
          const title = (a.getAttribute('title') ?? el.getAttribute('title') ?? '').trim();
          return title !== '' && title === text;
        }
        if (a.matches('button, a, label, p, li, td, th, h1, h2, h3, h4')) break;
      }
      return false;
    };
    const controlSelector =
      'button, a[href], input:not([type=hidden]), select, textarea, summary, [role=button], [role=slider], [role=tab], ' +
      '[role=checkbox], [role=switch], [role=link], [tabindex]:not([tabindex="-1"])';

    // 1. Text: not cut by its own box or a clipping ancestor, not out of the
    //    window sideways, and inside the control that holds it.
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const textParents = new Set<Element>();
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.textContent?.trim() || !n.parentElement) continue;
      textParents.add(n.parentElement);
    }
    for (const el of textParents) {
      if (!shown(el)) continue;
      const full = (el.textContent ?? '').trim();
      const s = style(el);
      if (!mayEllipsise(el, full)) {
        if ((clips(s.overflowX) || s.textOverflow === 'ellipsis') && el.scrollWidth > el.clientWidth + tol)
          problems.push(`cut sideways (${el.scrollWidth} > ${el.clientWidth}): ${name(el)}`);
        if (clips(s.overflowY) && el.scrollHeight > el.clientHeight + tol)
          problems.push(`cut at the bottom (${el.scrollHeight} > ${el.clientHeight}): ${name(el)}`);
      }
      const range = document.createRange();
      const rects: DOMRect[] = [];
      for (const child of Array.from(el.childNodes)) {
        if (child.nodeType !== Node.TEXT_NODE || !child.textContent?.trim()) continue;
        range.selectNodeContents(child);
        rects.push(...Array.from(range.getClientRects()).filter((r) => r.width > 0 && r.height > 0));
      }
      if (rects.length === 0) continue;
      const box = rects.reduce(
        (u, r) => new DOMRect(Math.min(u.left, r.left), Math.min(u.top, r.top), Math.max(u.right, r.right) - Math.min(u.left, r.left),
          Math.max(u.bottom, r.bottom) - Math.min(u.top, r.top)),
      );
      if (mayEllipsise(el, full)) continue;
      if (box.left < -tol || box.right > innerWidth + tol) problems.push(`out of the window sideways: ${name(el)}`);
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        const as = style(a);
        const r = a.getBoundingClientRect();
        const l = r.left + a.clientLeft;
        const rt = l + a.clientWidth;
        const t = r.top + a.clientTop;
        const b = t + a.clientHeight;
        const sideways = clips(as.overflowX) || scrolls(as.overflowX);
        if (sideways && (box.left < l - tol || box.right > rt + tol)) {
          problems.push(`cut sideways by ${name(a).split(' ')[0]}: ${name(el)}`);
          break;
        }
        if (clips(as.overflowY) && (box.top < t - tol || box.bottom > b + tol)) {
          problems.push(`cut at top or bottom by ${name(a).split(' ')[0]}: ${name(el)}`);
          break;
        }
      }
      const holder = el.closest('button, select, summary, [role=button], a[href]');
      if (holder) {
        const r = holder.getBoundingClientRect();
        if (box.left < r.left - tol || box.right > r.right + tol || box.top < r.top - tol || box.bottom > r.bottom + tol)
          problems.push(`spills out of its control ${name(holder)}`);
      }
    }

    // 2. The chosen option of a select and an empty field's placeholder fit.
    const canvas = document.createElement('canvas').getContext('2d')!;
    const textWidth = (el: Element, text: string) => {
      const s = style(el);
      canvas.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      return canvas.measureText(text).width;
    };
    for (const el of Array.from(document.querySelectorAll('select, input, textarea'))) {
      if (!shown(el)) continue;
      const s = style(el);
      const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      let text = '';
      if (el instanceof HTMLSelectElement) text = el.selectedOptions[0]?.textContent?.trim() ?? '';
      else if ((el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) && !el.value) text = el.placeholder;
      if (el instanceof HTMLTextAreaElement || !text) continue;
      const w = textWidth(el, text);
      if (w > room + tol) problems.push(`cut sideways (${Math.round(w)} > ${Math.round(room)}): ${name(el)} showing "${text}"`);
    }

    // 3. No two controls of one layer overlap (a control inside another is
    //    not an overlap), and none is cut sideways.
    const controls = Array.from(document.querySelectorAll(controlSelector))
      .filter(shown)
      .map((el) => ({ el, rect: visibleRect(el), layer: layer(el) }))
      .filter((c): c is { el: Element; rect: DOMRect; layer: Element | null } => c.rect !== null);
    for (const c of controls) {
      const full = c.el.getBoundingClientRect();
      if (full.right > c.rect.right + tol && c.rect.right < innerWidth - tol) {
        // Cut on the right by something that does not scroll sideways.
        let scrolled = false;
        for (let a = c.el.parentElement; a; a = a.parentElement) if (scrolls(style(a).overflowX) && a.scrollWidth > a.clientWidth) scrolled = true;
        if (!scrolled) problems.push(`control cut sideways: ${name(c.el)}`);
      }
      if (full.right > innerWidth + tol) problems.push(`control out of the window sideways: ${name(c.el)}`);
    }
    for (let i = 0; i < controls.length; i += 1) {
      for (let j = i + 1; j < controls.length; j += 1) {
        const a = controls[i];
        const b = controls[j];
        if (a.layer !== b.layer || a.el.contains(b.el) || b.el.contains(a.el)) continue;
        // A field and the label control wrapping it count as one.
        if (a.el.closest('label') && a.el.closest('label') === b.el.closest('label')) continue;
        const o = inter(a.rect, b.rect);
        if (o.w > tol && o.h > tol) problems.push(`controls overlap (${Math.round(o.w)}×${Math.round(o.h)}): ${name(a.el)} and ${name(b.el)}`);
      }
    }
    return problems;
  });
}

// The page's vertical scroll areas, scrolled through: `check` runs at the
// top and then after each step of most of a view, and the areas are put
// back where they were.
export async function atEveryScrollStop(page: Page, check: (stop: number) => Promise<void>): Promise<void> {
  const areas = await page.evaluate(() => {
    const found = Array.from(document.querySelectorAll('main, [data-scroll-area]')).filter((el) => el.scrollHeight > el.clientHeight + 1);
    return found.map((el, i) => {
      el.setAttribute('data-e2e-scroll', String(i));
      return { index: i, top: el.scrollTop, height: el.scrollHeight, view: el.clientHeight };
    });
  });
  let stop = 0;
  await page.evaluate(() => document.querySelectorAll('[data-e2e-scroll]').forEach((el) => (el.scrollTop = 0)));
  await check(stop);
  for (const a of areas) {
    for (let y = a.view - 40; y < a.height - 40; y += a.view - 40) {
      await page.evaluate(([i, top]) => {
        const el = document.querySelector(`[data-e2e-scroll="${i}"]`);
        if (el) el.scrollTop = top;
      }, [a.index, y] as const);
      await page.waitForTimeout(60);
      stop += 1;
      await check(stop);
    }
  }
  await page.evaluate((list) => {
    for (const a of list) {
      const el = document.querySelector(`[data-e2e-scroll="${a.index}"]`);
      if (el) {
        el.scrollTop = a.top;
        el.removeAttribute('data-e2e-scroll');
      }
    }
  }, areas);
}

// Looks at the shown screen at both window sizes and every scroll stop:
// photographs it into `dir` as `name-WxH[-stop].png`, runs the layout
// checks, then axe at the default size. Gives every problem found (axe's
// serious and critical violations among them); leaves the default size.
export async function inspectScreen(page: Page, dir: string, name: string): Promise<string[]> {
  mkdirSync(dir, { recursive: true });
  const found = new Set<string>();
  for (const size of windowSizes) {
    await page.setViewportSize(size);
    await page.waitForTimeout(250);
    await atEveryScrollStop(page, async (stop) => {
      await page.screenshot({ path: join(dir, `${name}-${size.width}x${size.height}${stop ? `-${stop}` : ''}.png`) });
      for (const p of await layoutProblems(page)) found.add(`${size.width}×${size.height}: ${p}`);
    });
  }
  await page.setViewportSize(windowSizes[0]);
  await page.waitForTimeout(150);
  const result = await new AxeBuilder({ page }).analyze();
  writeFileSync(join(dir, `axe-${name}.json`), JSON.stringify(result.violations, null, 2));
  for (const v of result.violations.filter((x) => x.impact === 'serious' || x.impact === 'critical')) {
    found.add(`axe ${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
  }
  return [...found];
}
