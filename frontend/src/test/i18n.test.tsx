import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import { I18nextProvider, useTranslation } from 'react-i18next';
import en from '../i18n/en';
import nb from '../i18n/nb';
import ru from '../i18n/ru';
import { createI18n, mapLocale } from '../i18n';

type Tree = { [k: string]: string | Tree };
const flatten = (t: Tree, prefix = ''): Record<string, string> =>
  Object.entries(t).reduce<Record<string, string>>((acc, [k, v]) => {
    const key = prefix ? `${prefix}.${k}` : k;
    return typeof v === 'string' ? { ...acc, [key]: v } : { ...acc, ...flatten(v, key) };
  }, {});

const placeholders = (s: string) => (s.match(/\{\{\w+\}\}/g) ?? []).sort();

describe('catalogues', () => {
  const fen = flatten(en as Tree);
  it.each([
    ['nb', flatten(nb as Tree)],
    ['ru', flatten(ru as Tree)],
  ])('%s has every English key, non-empty, with the same placeholders', (_, cat) => {
    for (const [k, v] of Object.entries(fen)) {
      expect(cat[k], k).toBeTruthy();
      // Russian plural forms may leave {{count}} to the number words.
      expect(placeholders(cat[k]), k).toEqual(placeholders(v));
    }
    const extra = Object.keys(cat).filter((k) => !(k in fen) && !/_(few|many)$/.test(k));
    expect(extra).toEqual([]);
  });

  it('keeps the product name in every language', () => {
    for (const cat of [en, nb, ru]) expect(cat.app.name).toBe('Tavrel');
  });

  it('writes the Norwegian clock hint in local letters', () => {
    expect(nb.split.sourceTime).toContain('TT:MM:SS.mmm');
  });

  // One word for a thing: the Render step and the script export are two
  // different actions, so only the script export's texts use the export's
  // word, and the step is named alike wherever it is named.
  it.each([
    ['ru', ru, /кспорт/i],
    ['nb', nb, /ksport/i],
  ])('names the %s Render step apart from the script export', (_, cat, exportWord) => {
    const flat = flatten(cat as Tree);
    expect(cat.extract.export.button).toMatch(exportWord);
    const step = Object.entries(flat).filter(
      ([k]) => k === 'nav.render' || k === 'nav.renderReason' || k.startsWith('render.') || /^components\.(steps\.render|steps\.clipRendered|rendering$)/.test(k),
    );
    expect(step.length).toBeGreaterThan(10);
    expect(step.filter(([, v]) => exportWord.test(v))).toEqual([]);
    const usesExportWord = Object.entries(flat).filter(([, v]) => exportWord.test(v)).map(([k]) => k);
    expect(usesExportWord.filter((k) => !k.startsWith('extract.export.') && k !== 'errors.core.exportScript')).toEqual([]);
    expect(cat.nav.render).not.toBe(cat.extract.export.button);
    expect(cat.render.title).toBe(cat.nav.render);
    expect(cat.render.eyebrow).toContain(cat.nav.render);
  });
});

describe('texts', () => {
  it.each([
    [1, '1 клип'],
    [2, '2 клипа'],
    [5, '5 клипов'],
    [11, '11 клипов'],
    [21, '21 клип'],
  ])('Russian clip count %d reads %s', (n, text) => {
    expect(createI18n('ru').t('split.clips', { count: n })).toBe(text);
  });

  it('falls back to English for a missing or empty text', () => {
    const partial = JSON.parse(JSON.stringify(nb));
    delete partial.nav.unsavedEdits;
    partial.app.cancel = '';
    const i = createI18n('nb', { en, nb: partial, ru });
    expect(i.t('nav.unsavedEdits')).toBe('Save or discard invalid edits before changing screens.');
    expect(i.t('app.cancel')).toBe('Cancel');
    expect(i.t('app.retry')).toBe('Prøv igjen');
  });

  it('inserts values literally and React shows markup as text', () => {
    const i = createI18n('en');
    const value = '<b>bad</b> & "quoted" {{x}}';
    expect(i.t('errors.preview', { error: value })).toBe(`Could not load the composition preview: ${value}`);
    function Probe() {
      const { t } = useTranslation();
      return <p data-testid="p">{t('errors.preview', { error: value })}</p>;
    }
    const { getByTestId } = render(
      <I18nextProvider i18n={i}>
        <Probe />
      </I18nextProvider>,
    );
    expect(getByTestId('p').textContent).toBe(`Could not load the composition preview: ${value}`);
    expect(getByTestId('p').querySelector('b')).toBeNull();
  });

  it.each([
    ['nn', 'nb'],
    ['no-NO', 'nb'],
    ['nb', 'nb'],
    ['EN-gb', 'en'],
    ['ru-RU', 'ru'],
    ['de', null],
    ['', null],
  ])('maps %s to %s', (code, out) => expect(mapLocale(code)).toBe(out));
});
