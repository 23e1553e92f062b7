import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { i18n } from '../i18n';
import { actions, get } from '../state/store';
import { startEventBridge } from '../state/ops';
import { decodeSnapshot } from '../model';
import { clip, snapshot, tick, workflow } from './fakeBridge';
import { mountApp } from './mountApp';

let reducedMotion = false;

beforeEach(() => {
  void i18n.changeLanguage('en');
  reducedMotion = false;
  window.matchMedia = ((q: string) => ({
    matches: q.includes('reduce') && reducedMotion, media: q, addEventListener() {}, removeEventListener() {},
    addListener() {}, removeListener() {}, onchange: null, dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
});
afterEach(() => cleanup());

const start = (path: string, snap: Record<string, unknown>, handlers: Record<string, (a: unknown[]) => unknown> = {}) =>
  mountApp(
    path,
    snap,
    {
      'PreviewService.Frame': () => ({ dataURL: 'data:image/jpeg;base64,AA==', geometry: {} }),
      'SystemService.MediaURL': () => '/media/export/clip_000.mp4',
      ...handlers,
    },
    startEventBridge,
  );

const rendered = snapshot({
  clips: [clip(0, { outputPath: '/v/talk/rendered/clip_000.mp4', status: 'done', needsRender: false, outputVersion: 2 })],
  workflow: workflow({ revision: 3, rendering: { reached: true, hasResult: true, stale: false } }),
});

describe('routes and guards', () => {
  it('sends the user to /start when the session ends on /render', async () => {
    const b = start('/render', rendered);
    await screen.findByRole('heading', { name: 'Render' });
    act(() => b.emit('auth:changed', { username: '', revision: 2, expiresAt: '' }));
    await waitFor(() => expect(window.location.pathname).toBe('/start'));
    expect(screen.getByRole('form', { name: 'Sign in to the speech service' })).toBeTruthy();
  });

  it('shows a failed sign-in in the form only, once however often it fails', async () => {
    start('/start', rendered, {
      'AuthService.Login': () => {
        throw new Error('Invalid username or password');
      },
    });
    act(() => actions.sessionAnonymous());
    const form = await screen.findByRole('form', { name: 'Sign in to the speech service' });
    fireEvent.change(screen.getByLabelText('User name'), { target: { value: 'ann' } });
    for (let i = 0; i < 4; i += 1) {
      fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'wrong' } });
      fireEvent.submit(form);
      await waitFor(() => expect(screen.getByRole('button', { name: 'Sign in' })).toBeTruthy());
    }
    expect(form.querySelector('[role=alert]')?.textContent).toBe('Invalid username or password');
    expect(get().notices).toEqual([]);
  });

  it('moves focus on to the next step after signing in', async () => {
    start('/start', rendered, {
      'AuthService.Login': () => ({ username: 'ann', expiresAt: '', revision: 5, warning: '' }),
    });
    act(() => actions.sessionAnonymous());
    const form = await screen.findByRole('form', { name: 'Sign in to the speech service' });
    fireEvent.change(screen.getByLabelText('User name'), { target: { value: 'ann' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'right' } });
    screen.getByRole('button', { name: 'Sign in' }).focus();
    fireEvent.submit(form);
    await screen.findByText('Signed in as ann');
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Resume project' })));
  });

  it('redirects /split to /select while no clips and no split exist', async () => {
    start('/split', snapshot());
    await waitFor(() => expect(window.location.pathname).toBe('/select'));
  });

  it('sends the user to /start while the toolchain downloads again', async () => {
    const b = start('/render', rendered);
    await screen.findByRole('heading', { name: 'Render' });
    act(() => b.emit('tool:ffmpeg', { revision: 5, phase: 'downloading', status: { ready: true } }));
    await waitFor(() => expect(window.location.pathname).toBe('/start'));
  });

  it('plays a rendered clip through its versioned media URL', async () => {
    start('/render', rendered);
    const video = await screen.findByLabelText(/Clip player/);
    expect(video.getAttribute('src')).toBe('/media/export/clip_000.mp4?v=2');
    expect(video.getAttribute('preload')).toBe('metadata');
  });
});

describe('automatic pipeline', () => {
  it('follows a new automatic job to its screen and acknowledges at once with reduced motion', async () => {
    reducedMotion = true;
    const b = start('/select', snapshot(), { 'StoreService.AdvancePipeline': () => null });
    await screen.findByRole('heading', { name: 'Set up the project' });
    act(() =>
      b.emit('workflow:updated', {
        revision: 5,
        data: workflow({
          revision: 5, automatic: true, mode: 'automatic', phase: 'presenting', stage: 'extraction', jobID: 'j1', runID: 'r1',
          extraction: { reached: true, hasResult: true, stale: false },
        }),
      }),
    );
    await waitFor(() => expect(window.location.pathname).toBe('/extract'));
    await waitFor(() => expect(b.called('StoreService.AdvancePipeline')).toHaveLength(1));
    expect(b.called('StoreService.AdvancePipeline')[0].args).toEqual(['r1', 'j1']);
  });
});

describe('a translation that fell back for every line', () => {
  const held = (hold: string) =>
    workflow({
      revision: 5, automatic: true, mode: 'automatic', phase: 'presenting', stage: 'extraction', jobID: `j-${hold}`, runID: 'r1', hold,
      extraction: { reached: true, hasResult: true, stale: false },
    });
  const script = {
    segments: [0, 1].map((i) => ({ id: `h${i}`, startMs: i * 1000, endMs: i * 1000 + 900, text: `line ${i}` })),
    language: 'unknown', cleaned: true,
    warnings: [{ code: 'translation_fallback', reason: 'provider_failure', targetLanguage: 'nb', startIndex: 0, endIndex: 2, attempts: 1 }],
  };
  it.each([
    ['Continue', 1, 0],
    ['Cancel', 0, 1],
  ])('waits for the user, and %s decides', async (button, advances, cancels) => {
    reducedMotion = true;
    const b = start('/select', snapshot({ script }), {
      'StoreService.AdvancePipeline': () => null,
      'StoreService.CancelJob': () => null,
    });
    await screen.findByRole('heading', { name: 'Set up the project' });
    act(() => b.emit('workflow:updated', { revision: 5, data: held('translation_failed') }));
    const dialog = await screen.findByRole('alertdialog', { name: 'None of the lines could be translated into norsk bokmål' });
    expect(dialog.textContent).toContain('All 2 lines kept their original language');
    await tick(50);
    expect(b.called('StoreService.AdvancePipeline')).toHaveLength(0);
    fireEvent.click(within(dialog).getByRole('button', { name: button }));
    await waitFor(() => expect(b.called('StoreService.AdvancePipeline').length + b.called('StoreService.CancelJob').length).toBe(1));
    expect(b.called('StoreService.AdvancePipeline')).toHaveLength(advances);
    expect(b.called('StoreService.CancelJob')).toHaveLength(cancels);
    if (advances) expect(b.called('StoreService.AdvancePipeline')[0].args).toEqual(['r1', 'j-translation_failed']);
  });

  it('keeps the focus in the question', async () => {
    reducedMotion = true;
    const b = start('/select', snapshot({ script }), {});
    await screen.findByRole('heading', { name: 'Set up the project' });
    act(() => b.emit('workflow:updated', { revision: 5, data: held('translation_failed') }));
    const dialog = await screen.findByRole('alertdialog');
    const go = within(dialog).getByRole('button', { name: 'Continue' });
    const cancel = within(dialog).getByRole('button', { name: 'Cancel' });
    await waitFor(() => expect(document.activeElement).toBe(go));
    fireEvent.keyDown(go, { key: 'Tab' });
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(cancel, { key: 'Tab' });
    expect(document.activeElement).toBe(go);
  });
});

describe('editing', () => {
  it('keeps the screen and asks to fix an invalid clip time before navigating', async () => {
    const snap = snapshot({
      clips: [clip(0)],
      workflow: workflow({ revision: 3, splitting: { reached: true, hasResult: true, stale: false } }),
    });
    start('/split', snap, { 'StoreService.UpdateClipContent': () => null });
    const end = await screen.findByLabelText('Clip 1 end');
    fireEvent.change(end, { target: { value: '1:99' } });
    fireEvent.click(screen.getByRole('button', { name: /Select/ }));
    await waitFor(() => expect(get().notices.map((n) => n.message)).toContain('Save or discard invalid edits before changing screens.'));
    expect(window.location.pathname).toBe('/split');
    expect(await screen.findByText('Minutes and seconds must be below 60.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Discard edit' }));
    expect((screen.getByLabelText('Clip 1 end') as HTMLInputElement).value).toBe('00:00:10.000');
  });

  it('asks before changing the source of a project with results; declining changes nothing', async () => {
    const snap = snapshot({
      script: { segments: [{ id: 'a', startMs: 0, endMs: 1000, text: 'hi' }], language: 'en', cleaned: true },
      workflow: workflow({ revision: 3 }),
    });
    const b = start('/select', snap, { 'SystemService.OpenVideoFile': () => '/v/other.mp4' });
    fireEvent.click(await screen.findByRole('button', { name: 'Change video' }));
    // The question names the dialog.
    const dialog = await screen.findByRole('alertdialog', { name: /^Changing the source resets the script and clips\./ });
    expect(dialog.textContent).toContain('Changing the source resets the script and clips.');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await tick(200);
    expect(b.called('StoreService.SetProject')).toHaveLength(0);
    expect(get().project?.videoPath).toBe('/v/talk.mp4');
  });

  it('keeps the placement targets still while Start runs, by pointer and by arrow key', async () => {
    let release!: () => void;
    const b = start('/select', snapshot({ project: { ...snapshot().project, banner: { imagePath: '/v/b.png', widthPct: 40, xPct: 50, yPct: 20 } } }), {
      'SystemService.ReadImageFile': () => 'data:image/png;base64,AA==',
      'StoreService.StartPipeline': () => new Promise<null>((r) => (release = () => r(null))),
    });
    const subtitles = await screen.findByRole('button', { name: 'Drag the subtitles to place them' });
    const banner = await screen.findByRole('button', { name: 'Drag the banner to place it' });
    fireEvent.keyDown(subtitles, { key: 'ArrowRight' });
    await waitFor(() => expect(b.called('StoreService.SetProject')).toHaveLength(1));
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    await waitFor(() => expect(b.called('StoreService.StartPipeline')).toHaveLength(1));
    const writes = b.called('StoreService.SetProject').length;
    for (const target of [subtitles, banner]) {
      expect(target.getAttribute('aria-disabled')).toBe('true');
      expect(target.tabIndex).toBe(-1);
      fireEvent.keyDown(target, { key: 'ArrowLeft' });
      fireEvent.pointerDown(target, { clientX: 10, clientY: 10, pointerId: 1 });
      fireEvent.pointerUp(target, { clientX: 80, clientY: 60, pointerId: 1 });
    }
    await tick(50);
    expect(b.called('StoreService.SetProject')).toHaveLength(writes);
    await act(async () => release());
  });

  const withResults = snapshot({
    script: { segments: [{ id: 'a', startMs: 0, endMs: 1000, text: 'hi' }], language: 'en', cleaned: true },
    clips: [clip(0)],
    workflow: workflow({ revision: 3, splitting: { reached: true, hasResult: true, stale: false } }),
  });
  it.each([
    ['Recalculate clips', '/split', 'Recalculate clips', {}],
    ['Change video', '/select', 'Change video', { 'SystemService.OpenVideoFile': () => '/v/other.mp4' }],
  ])('opens the destructive confirmation "%s" on Cancel and gives focus back after Escape', async (_n, path, opener, handlers) => {
    const b = start(path, withResults, handlers as Record<string, () => unknown>);
    const button = await screen.findByRole('button', { name: opener });
    button.focus();
    fireEvent.click(button);
    const dialog = await screen.findByRole('alertdialog');
    await waitFor(() => expect(document.activeElement?.textContent).toBe('Cancel'));
    fireEvent.keyDown(dialog, { key: 'Enter' });
    fireEvent.keyDown(dialog, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(document.activeElement).toBe(screen.getByRole('button', { name: opener }));
    expect(b.called('StoreService.StartStage')).toHaveLength(0);
    expect(b.called('StoreService.SetProject')).toHaveLength(0);
  });

  // What the probe says of a video without sound, of a sound-only file and
  // of cover art or a still image (no moving picture: no size).
  it.each([
    ['a video without sound', { width: 320, height: 568, hasAudio: false }, 'This video has no sound to transcribe'],
    ['a sound-only file', { width: 0, height: 0, hasAudio: true }, 'This file has no picture to cut clips from.'],
  ])('blocks Start for %s, with the reason', async (_n, media, reason) => {
    start('/select', snapshot(), {
      'FFMPEGService.Probe': () => ({ durationMs: 5000, fps: 0, ...media }),
    });
    await screen.findByText(reason);
    expect((screen.getByRole('button', { name: 'Start' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('renders only the clips that are not current, and re-renders all only after asking', async () => {
    const mixed = snapshot({
      clips: [
        clip(0, { outputPath: '/v/talk/rendered/clip_000.mp4', status: 'done', needsRender: false, outputVersion: 1 }),
        clip(1, { status: 'pending' }),
        clip(2, { outputPath: '/v/talk/rendered/clip_002.mp4', status: 'failed', error: 'renderer: boom' }),
      ],
      workflow: workflow({ revision: 3, splitting: { reached: true, hasResult: true, stale: false }, rendering: { reached: true, hasResult: true, stale: false } }),
    });
    const b = start('/render', mixed, { 'StoreService.StartStage': () => null, 'StoreService.StartRerenderAll': () => null });
    await screen.findByRole('heading', { name: 'Render' });
    // Each card names its file: Clip 2 is clip_001.mp4.
    const names = [...document.querySelectorAll('article')].map((a) => [a.querySelector('h2')?.textContent, a.textContent?.match(/clip_\d{3}\.mp4/)?.[0]]);
    expect(names).toEqual([['Clip 1', 'clip_000.mp4'], ['Clip 2', 'clip_001.mp4'], ['Clip 3', 'clip_002.mp4']]);

    fireEvent.click(screen.getByRole('button', { name: 'Render all' }));
    await waitFor(() => expect(b.called('StoreService.StartStage')).toEqual([{ method: 'StoreService.StartStage', args: ['rendering'] }]));
    expect(screen.queryByRole('alertdialog')).toBeNull();

    // Re-render all asks first; Cancel keeps every file.
    fireEvent.click(screen.getByRole('button', { name: 'Re-render all' }));
    await screen.findByRole('alertdialog');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(b.called('StoreService.StartRerenderAll')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Re-render all' }));
    const dialog = await screen.findByRole('alertdialog');
    fireEvent.click([...dialog.querySelectorAll('button')].find((x) => x.textContent !== 'Cancel')!);
    await waitFor(() => expect(b.called('StoreService.StartRerenderAll')).toHaveLength(1));

    // Everything current: nothing for Render all to do.
    act(() =>
      actions.applySnapshot(
        decodeSnapshot(snapshot({ ...mixed, clips: [clip(0, { outputPath: '/v/talk/rendered/clip_000.mp4', status: 'done', needsRender: false })], workflow: workflow({ revision: 9 }) })),
      ),
    );
    await waitFor(() => expect((screen.getByRole('button', { name: 'Render all' }) as HTMLButtonElement).disabled).toBe(true));
    expect((screen.getByRole('button', { name: 'Re-render all' }) as HTMLButtonElement).disabled).toBe(false);
  });

  // jsdom has no layout: cards stand 1 000 px apart (900 px high), the
  // screen's main element shows 900 px from its scroll offset.
  function layOutCards() {
    let scrollTop = 0;
    const proto = HTMLElement.prototype;
    const index = (el: HTMLElement) => (el.matches('article[data-index]') ? Number(el.dataset.index) : -1);
    const spies = [
      vi.spyOn(proto, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
        return index(this) >= 0 ? 900 : 0;
      }),
      vi.spyOn(proto, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
        return this.tagName === 'MAIN' ? 900 : 0;
      }),
      vi.spyOn(proto, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
        const top = index(this) >= 0 ? index(this) * 1000 - scrollTop : 0;
        return { x: 0, y: top, left: 0, top, right: 1000, bottom: top + 900, width: 1000, height: 900, toJSON: () => ({}) };
      }),
    ];
    const scrollTo = (y: number) => {
      scrollTop = y;
      act(() => {
        document.querySelector('main')!.dispatchEvent(new Event('scroll'));
      });
    };
    return { scrollTo, restore: () => spies.forEach((s) => s.mockRestore()) };
  }

  it('draws only the cards near the view in full, the others as their header at their height', async () => {
    const layout = layOutCards();
    try {
      const many = Array.from({ length: 20 }, (_, i) => clip(i));
      start('/split', snapshot({ clips: many, workflow: workflow({ revision: 3, splitting: { reached: true, hasResult: true, stale: false } }) }));
      await screen.findByLabelText('Clip 1 subtitle 1 text');
      const drawn = () =>
        many.filter((c) => screen.queryByLabelText(`Clip ${c.index + 1} subtitle 1 text`) && screen.queryByLabelText(`Clip ${c.index + 1} end`)).map((c) => c.index);
      // 1 500 px beyond each edge of the 900 px in view.
      expect(drawn()).toEqual([0, 1, 2]);
      const far = screen.getByRole('article', { name: 'Clip 20' });
      expect(far.querySelector('input, textarea')).toBeNull();
      expect(far.style.height).toBe('290px');

      layout.scrollTo(10000);
      expect(drawn()).toEqual([8, 9, 10, 11, 12]);
      // A card drawn before keeps the height it was drawn at.
      expect(screen.getByRole('article', { name: 'Clip 1' }).style.height).toBe('900px');
      layout.scrollTo(0);
      expect(drawn()).toEqual([0, 1, 2]);
    } finally {
      layout.restore();
    }
  });

  it('keeps the card with the focus and a card with an unsaved edit in full when they leave the view', async () => {
    const layout = layOutCards();
    try {
      const many = Array.from({ length: 20 }, (_, i) => clip(i));
      start('/split', snapshot({ clips: many, workflow: workflow({ revision: 3, splitting: { reached: true, hasResult: true, stale: false } }) }), {
        'StoreService.UpdateClipContent': () => null,
      });
      const end = (await screen.findByLabelText('Clip 1 end')) as HTMLInputElement;
      fireEvent.change(end, { target: { value: '1:99' } });
      fireEvent.blur(end);
      await screen.findByText('Minutes and seconds must be below 60.');
      const text = screen.getByLabelText('Clip 2 subtitle 1 text');
      act(() => text.focus());

      layout.scrollTo(10000);
      expect(screen.getByLabelText('Clip 10 subtitle 1 text')).toBeTruthy();
      expect((screen.getByLabelText('Clip 1 end') as HTMLInputElement).value).toBe('1:99');
      expect(screen.getByText('Minutes and seconds must be below 60.')).toBeTruthy();
      expect(screen.getByLabelText('Clip 2 subtitle 1 text')).toBe(text);
      expect(document.activeElement).toBe(text);
      expect(screen.queryByLabelText('Clip 3 subtitle 1 text')).toBeNull();

      // Once the edit is discarded and the focus is elsewhere, both go back
      // to their placeholders.
      fireEvent.click(screen.getByRole('button', { name: 'Discard edit' }));
      act(() => screen.getByLabelText('Clip 10 subtitle 1 text').focus());
      layout.scrollTo(10001);
      expect(screen.queryByLabelText('Clip 1 end')).toBeNull();
      expect(screen.queryByLabelText('Clip 2 subtitle 1 text')).toBeNull();
    } finally {
      layout.restore();
    }
  });

  it('shows only the latest preview answer', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const answers: ((v: unknown) => void)[] = [];
    start('/select', snapshot(), {
      'PreviewService.Frame': () => new Promise((r) => answers.push(r)),
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(answers).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Forward 1 second' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(answers).toHaveLength(2);
    await act(async () => {
      answers[1]({ dataURL: 'data:image/jpeg;base64,NEW=', geometry: {} });
      answers[0]({ dataURL: 'data:image/jpeg;base64,OLD=', geometry: {} });
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(screen.getByAltText('Composition preview').getAttribute('src')).toBe('data:image/jpeg;base64,NEW=');
    vi.useRealTimers();
  });
});

describe('live placement preview', () => {
  // jsdom has no PointerEvent nor layout: a mouse event with a pointer id
  // and a canvas of 360 × 640.
  beforeEach(() => {
    if (!('PointerEvent' in window)) {
      class PointerEventShim extends MouseEvent {
        pointerId: number;
        constructor(type: string, init: PointerEventInit = {}) {
          super(type, init);
          this.pointerId = init.pointerId ?? 1;
        }
      }
      (window as unknown as { PointerEvent: unknown }).PointerEvent = PointerEventShim;
    }
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({
      x: 0, y: 0, left: 0, top: 0, right: 360, bottom: 640, width: 360, height: 640, toJSON: () => ({}),
    } as DOMRect);
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it('keeps one FrameWith in flight while dragging, asks again with the latest placement, commits on release', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const live: { args: unknown[]; answer: (v: unknown) => void }[] = [];
    const b = start('/select', snapshot(), {
      'PreviewService.Frame': () => ({ dataURL: 'data:image/jpeg;base64,STORED=', geometry: {} }),
      'PreviewService.FrameWith': (args) => new Promise((r) => live.push({ args, answer: r })),
    });
    const image = () => screen.getByAltText('Composition preview').getAttribute('src');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(image()).toBe('data:image/jpeg;base64,STORED=');
    const target = screen.getByRole('button', { name: 'Drag the subtitles to place them' });
    const placed = (i: number) => (live[i].args[2] as { subtitle: { xPct: number; yPct: number } }).subtitle;

    fireEvent.pointerDown(target, { clientX: 100, clientY: 100, pointerId: 1 });
    fireEvent.pointerMove(target, { clientX: 100, clientY: 132, pointerId: 1 });
    expect(live).toHaveLength(1);
    expect(live[0].args.slice(0, 2)).toEqual([0, 'Subtitle preview']);
    expect(placed(0)).toMatchObject({ xPct: 50, yPct: 55 });
    // Many moves while it runs: no request until the answer is in …
    for (const y of [150, 170, 190, 228]) fireEvent.pointerMove(target, { clientX: 136, clientY: y, pointerId: 1 });
    expect(live).toHaveLength(1);
    await act(async () => {
      live[0].answer({ dataURL: 'data:image/jpeg;base64,LIVE1=', geometry: {} });
      await vi.advanceTimersByTimeAsync(0);
    });
    // … then exactly one, with the latest placement, and the frame is shown.
    expect(image()).toBe('data:image/jpeg;base64,LIVE1=');
    expect(live).toHaveLength(2);
    expect(placed(1)).toMatchObject({ xPct: 60, yPct: 70 });
    expect(b.called('StoreService.SetProject')).toHaveLength(0);

    // Released: committed at once; the stored frame follows, and the live
    // answer that comes in after it does not cover it.
    fireEvent.pointerUp(target, { clientX: 136, clientY: 228, pointerId: 1 });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    const saved = b.called('StoreService.SetProject');
    expect(saved).toHaveLength(1);
    expect((saved[0].args[0] as { subtitle: unknown }).subtitle).toMatchObject({ xPct: 60, yPct: 70 });
    expect(image()).toBe('data:image/jpeg;base64,STORED=');
    await act(async () => {
      live[1].answer({ dataURL: 'data:image/jpeg;base64,LIVE2=', geometry: {} });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(image()).toBe('data:image/jpeg;base64,STORED=');
    expect(live).toHaveLength(2);

    // The arrow keys ask for a live frame of each step as well.
    fireEvent.keyDown(target, { key: 'ArrowRight' });
    expect(live).toHaveLength(3);
    expect(placed(2)).toMatchObject({ xPct: 61, yPct: 70 });
  });

  it('asks for the stored frame again when a drag is cancelled', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const b = start('/select', snapshot(), {
      'PreviewService.FrameWith': () => ({ dataURL: 'data:image/jpeg;base64,LIVE=', geometry: {} }),
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    const target = screen.getByRole('button', { name: 'Drag the subtitles to place them' });
    fireEvent.pointerDown(target, { clientX: 100, clientY: 100, pointerId: 1 });
    fireEvent.pointerMove(target, { clientX: 120, clientY: 100, pointerId: 1 });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByAltText('Composition preview').getAttribute('src')).toBe('data:image/jpeg;base64,LIVE=');
    const frames = b.called('PreviewService.Frame').length;
    fireEvent.pointerCancel(target, { pointerId: 1 });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(b.called('StoreService.SetProject')).toHaveLength(0);
    expect(b.called('PreviewService.Frame').length).toBe(frames + 1);
    expect(screen.getByAltText('Composition preview').getAttribute('src')).toBe('data:image/jpeg;base64,AA==');
  });
});
