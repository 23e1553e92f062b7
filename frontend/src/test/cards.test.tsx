import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { MemoryRouter } from 'react-router-dom';
import { i18n } from '../i18n';
import { actions, get } from '../state/store';
import { decodeProgress, decodeSnapshot, decodeToolchain, decodeWorkflow } from '../model';
import { SetupScreen } from '../ui/Setup';
import { RenderScreen } from '../ui/Render';
import { ExtractScreen } from '../ui/Extract';
import { TitleBar, WindowButtons } from '../ui/common';
import { ChoiceList } from '../ui/fields';
import { clip, installFake, snapshot, tick, workflow } from './fakeBridge';

beforeEach(() => void i18n.changeLanguage('en'));
afterEach(() => cleanup());

const show = (ui: React.ReactNode) =>
  render(
    <I18nextProvider i18n={i18n}>
      <MemoryRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>{ui}</MemoryRouter>
    </I18nextProvider>,
  );

describe('FFmpeg card', () => {
  it.each([
    ['with a download row', true, { phase: 'idle', status: { ready: false, reason: 'ffmpeg not found' } }, ['Not ready: FFmpeg was not found on this computer.', 'Install FFmpeg', 'Check again'], []],
    ['with a download row', true, { phase: 'error', error: 'ffmpegsetup: archive checksum mismatch', status: {} }, ['Installation failed: The FFmpeg download was damaged. Try again.', 'ffmpegsetup: archive checksum mismatch', 'Retry'], []],
    ['with a download row', true, { phase: 'error', error: 'ffmpegsetup: staging archive: disk full', status: {} }, ['Installing FFmpeg failed.', 'Retry'], []],
    ['with a download row', true, { phase: 'downloading', pct: 0.42, status: {} }, ['Downloading', '42%', 'Cancel'], ['Install FFmpeg']],
    ['with a download row', true, { phase: 'verifying', indeterminate: true, status: {} }, ['Verifying the download', 'Downloading; the size is not known yet…'], []],
    ['without a download row', false, { phase: 'idle', status: { ready: false, reason: 'ffmpeg not found' } }, ['Not ready: FFmpeg was not found on this computer.', 'Check again', 'package manager'], ['Install FFmpeg']],
    ['without a download row', false, { phase: 'cancelled', status: {} }, ['Installation cancelled. Nothing was changed.', 'Check again'], ['Retry']],
    ['without a download row', false, { phase: 'checking', status: {} }, ['Checking for a compatible FFmpeg…'], ['Check again']],
    ['without a download row', false, { phase: 'ready', status: { ready: true, version: '6.0', source: 'path' } }, ['FFmpeg 6.0 — found on this computer'], []],
    ['without a download row', false, { phase: 'ready', status: { ready: true, version: '6.0', source: 'portable' } }, ['FFmpeg 6.0 — ready to use'], []],
  ])('%s shows %j', async (_n, download, snap, present, absentButtons) => {
    installFake({ 'FFmpegSetupService.CanDownload': () => download });
    // the host's name no longer decides: a Windows build without a row offers no install
    actions.setPlatform('web', 'windows');
    actions.applyToolchain(decodeToolchain({ revision: 1, ...snap }));
    const { container } = show(<SetupScreen />);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    for (const text of present) expect(container.textContent).toContain(text);
    expect(container.textContent).not.toContain('setup.toolchain');
    for (const name of absentButtons) expect(screen.queryByRole('button', { name })).toBeNull();
  });
});

describe('FFmpeg card, Check again', () => {
  it('runs discovery again and shows what it found', async () => {
    const bridge = installFake({
      'FFmpegSetupService.Rescan': () => ({
        revision: 2,
        phase: 'ready',
        status: { ready: true, ffmpegPath: '/p/ffmpeg', ffprobePath: '/p/ffprobe', version: '5.1.6', source: 'path', reason: '' },
      }),
    });
    actions.setPlatform('web', 'linux');
    actions.applyToolchain(decodeToolchain({ revision: 1, phase: 'idle', status: { ready: false, reason: 'not found' } }));
    const { container } = show(<SetupScreen />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    });
    expect(bridge.called('FFmpegSetupService.Rescan')).toHaveLength(1);
    expect(bridge.called('FFmpegSetupService.GetSnapshot')).toHaveLength(0);
    expect(get().toolchain?.revision).toBe(2);
    expect(container.textContent).toContain('FFmpeg 5.1.6');
    expect(screen.queryByRole('button', { name: 'Check again' })).toBeNull();
  });
});

describe('window buttons', () => {
  it.each(['darwin', 'windows', 'linux'] as const)('on %s come in the order minimise, maximise, close', (platform) => {
    installFake();
    actions.setPlatform(platform, platform);
    show(<WindowButtons />);
    expect(screen.getAllByRole('button').map((b) => b.getAttribute('aria-label'))).toEqual(['Minimise', 'Maximise', 'Close']);
  });
});

describe('render cards', () => {
  it('labels each clip by status and action, counts ready clips, and blocks actions while stale', () => {
    installFake({ 'SystemService.MediaURL': () => '' });
    actions.applySnapshot(
      decodeSnapshot(
        snapshot({
          clips: [
            clip(0, { status: 'done', needsRender: false, outputPath: '/o/a.mp4' }),
            clip(1, { status: 'failed', error: 'renderer: boom', outputPath: '/o/b.mp4' }),
            clip(2, { status: 'pending', needsRender: true }),
            clip(3, { status: 'rendering' }),
            // A current earlier file does not make a failed or rendering clip ready.
            clip(4, { status: 'failed', error: 'renderer: cancelled', needsRender: false, outputPath: '/o/e.mp4' }),
            clip(5, { status: 'rendering', needsRender: false, outputPath: '/o/f.mp4' }),
          ],
          workflow: workflow({ revision: 2, splitting: { reached: true, hasResult: true, stale: true } }),
        }),
      ),
    );
    show(<RenderScreen />);
    expect(screen.getByText('1 of 6 clips ready')).toBeTruthy();
    expect(screen.getByText('Recalculate clips in Split before rendering the updated script or target length.')).toBeTruthy();
    const labels = screen.getAllByRole('button', { name: /clip \d$/ }).map((b) => [b.getAttribute('aria-label'), (b as HTMLButtonElement).disabled]);
    expect(labels).toEqual([
      ['Re-render clip 1', true],
      ['Retry clip 2', true],
      ['Render clip clip 3', true],
      ['Render clip clip 4', true],
      ['Retry clip 5', true],
      ['Re-render clip 6', true],
    ]);
    expect(screen.getAllByText('Your previous export is preserved.')).toHaveLength(2);
    expect(screen.getAllByText(/^(Ready|Failed|Needs render|Rendering)$/).map((e) => e.textContent)).toEqual([
      'Ready', 'Failed', 'Needs render', 'Rendering', 'Failed', 'Rendering',
    ]);
    expect(screen.getByRole('button', { name: 'Render all' })).toHaveProperty('disabled', true);
  });
});

describe('clips rendering at once', () => {
  it('each card keeps its own progress while the events of two clips interleave', () => {
    installFake({ 'SystemService.MediaURL': () => '' });
    actions.applySnapshot(
      decodeSnapshot(
        snapshot({
          clips: [clip(0, { status: 'rendering' }), clip(1, { status: 'rendering' }), clip(2, { status: 'pending' })],
          workflow: workflow({ revision: 2, jobID: 'job-1', phase: 'working', stage: 'rendering' }),
        }),
      ),
    );
    show(<RenderScreen />);
    const bars = () =>
      screen.getAllByRole('progressbar', { name: 'Progress' }).map((b) => Number(b.getAttribute('aria-valuenow')));
    act(() => {
      for (const [clipIndex, clipPct] of [[0, 0.3], [1, 0.6], [0, 0.5]] as const)
        actions.jobProgress(decodeProgress({ jobID: 'job-1', runID: 'r', stage: 'rendering', pct: 0.4, clipIndex, clipPct, message: '' }));
    });
    expect(bars()).toEqual([50, 60]);
    // Another job's figures do not show on this one's cards.
    act(() => actions.jobProgress(decodeProgress({ jobID: 'job-0', runID: 'r', stage: 'rendering', pct: 1, clipIndex: 1, clipPct: 1, message: '' })));
    expect(bars()).toEqual([0, 0]);
  });

  it('an automatic run that skips a current clip puts each figure on the clip it is about', () => {
    installFake({ 'SystemService.MediaURL': () => '' });
    actions.applySnapshot(
      decodeSnapshot(
        snapshot({
          clips: [clip(0, { status: 'done' }), clip(1, { status: 'rendering' }), clip(2, { status: 'rendering' })],
          workflow: workflow({ revision: 2, jobID: 'job-1', runID: 'r', mode: 'automatic', phase: 'working', stage: 'rendering' }),
        }),
      ),
    );
    show(<RenderScreen />);
    const bars = () =>
      screen.getAllByRole('progressbar', { name: 'Progress' }).map((b) => Number(b.getAttribute('aria-valuenow')));
    // Clip 0 is current, so clips 1 and 2 are positions 0 and 1 of the render.
    act(() => {
      for (const [clipIndex, clipPct] of [[0, 0.3], [1, 0.6]] as const)
        actions.jobProgress(decodeProgress({ jobID: 'job-1', runID: 'r', stage: 'rendering', pct: 0.4, clipIndex, renderedClip: clipIndex + 1, clipPct, message: '' }));
    });
    expect(bars()).toEqual([30, 60]);
  });
});

describe('extraction warnings', () => {
  it('announces a warning set once when extraction finishes, and never for the draft', () => {
    installFake();
    const warned = {
      segments: [0, 1].map((i) => ({ id: `s${i}`, startMs: i * 1000, endMs: i * 1000 + 900, text: `t${i}` })),
      language: '', cleaned: true,
      warnings: [{ code: 'translation_fallback', reason: 'provider_failure', targetLanguage: 'xx', startIndex: 0, endIndex: 2, attempts: 2 }],
    };
    actions.applySnapshot(decodeSnapshot(snapshot({ script: warned, workflow: workflow({ revision: 2 }) })));
    actions.setWorkflow(decodeWorkflow({ ...workflow(), phase: 'presenting', stage: 'extraction', draftScript: warned }));
    show(<ExtractScreen />);
    expect(get().notices).toEqual([]);
    expect(screen.getByText('Cleaning the script…')).toBeTruthy();
    act(() => actions.setWorkflow(decodeWorkflow({ ...workflow(), phase: 'presenting', stage: 'extraction' })));
    expect(get().notices.map((n) => n.message)).toEqual([
      'Script extracted. None of the lines could be translated; see the warning on Extract.',
    ]);
    expect(screen.getByText('Cues 1–2 · 0:00–0:01')).toBeTruthy();
    expect(screen.getByText(/translation into xx after 2 attempts/)).toBeTruthy();
    act(() => actions.jobDone('extraction'));
    cleanup();
    show(<ExtractScreen />);
    expect(get().notices).toHaveLength(1);
  });
});

describe('extraction warnings: counts and names', () => {
  const fallback = (targetLanguage: string, startIndex: number, endIndex: number) =>
    ({ code: 'translation_fallback', reason: 'provider_failure', targetLanguage, startIndex, endIndex, attempts: 1 });
  it.each([
    ['every line', 'nb', [fallback('nb', 0, 3)], 'None of the lines could be translated into norsk bokmål',
      'Script extracted. None of the lines could be translated; see the warning on Extract.', /translation into norsk bokmål after/],
    ['two ranges that overlap', 'ru', [fallback('ru', 0, 2), fallback('ru', 1, 2)], '2 of 3 lines kept their original language',
      'Script extracted. 2 of 3 lines kept their original language; see the warning on Extract.', /translation into русский after/],
    ['one line', 'ja', [fallback('ja', 2, 3)], '1 of 3 lines kept their original language',
      'Script extracted. 1 of 3 lines kept their original language; see the warning on Extract.', /translation into 日本語 after/],
  ])('%s', (_n, code, warnings, title, notice, body) => {
    installFake();
    const script = {
      segments: [0, 1, 2].map((i) => ({ id: `c${code}${i}`, startMs: i * 1000, endMs: i * 1000 + 900, text: `line ${i}` })),
      // The service's word for a script whose language it cannot name.
      language: 'unknown', cleaned: true, warnings,
    };
    actions.applySnapshot(decodeSnapshot(snapshot({ script, workflow: workflow({ revision: 2 }) })));
    act(() => actions.setWorkflow(decodeWorkflow({ ...workflow(), phase: 'presenting', stage: 'extraction', jobID: `j-${code}` })));
    const { container } = show(<ExtractScreen />);
    expect(screen.getByRole('heading', { name: title })).toBeTruthy();
    expect(get().notices.map((n) => n.message)).toContain(notice);
    expect(screen.getAllByText(body).length).toBe(warnings.length);
    expect(container.textContent).not.toMatch(/unknown|Some lines/);
    expect(screen.getByText('Transcript')).toBeTruthy();
  });
});

describe('the page-drawn choice list', () => {
  const choices = [{ value: '', label: 'Keep the spoken language' }, ...['en', 'ru', 'nb', 'zh', 'ja', 'ar'].map((c) => ({ value: c, label: `name ${c}`, lang: c }))];
  it('opens a bounded, scrolling list with every choice and chooses by keyboard and pointer', () => {
    const chosen: string[] = [];
    const { rerender } = show(
      <><span id="l">Subtitle language</span><ChoiceList id="pick" labelledBy="l" value="" choices={choices} onChange={(v) => chosen.push(v)} /></>,
    );
    const button = screen.getByRole('button', { name: 'Subtitle language Keep the spoken language' });
    fireEvent.click(button);
    const list = screen.getByRole('listbox', { name: 'Subtitle language' });
    expect(list.className).toMatch(/max-h-\S+ overflow-y-auto/);
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(choices.map((c) => c.label));
    expect(screen.getByRole('option', { name: 'name ja' }).getAttribute('lang')).toBe('ja');
    fireEvent.keyDown(list, { key: 'End' });
    expect(list.getAttribute('aria-activedescendant')).toBe('pick-opt-6');
    fireEvent.keyDown(list, { key: 'Enter' });
    expect(chosen).toEqual(['ar']);
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(button);
    rerender(
      <I18nextProvider i18n={i18n}><MemoryRouter><span id="l">Subtitle language</span><ChoiceList id="pick" labelledBy="l" value="ar" choices={choices} onChange={(v) => chosen.push(v)} /></MemoryRouter></I18nextProvider>,
    );
    fireEvent.keyDown(screen.getByRole('button'), { key: 'ArrowDown' });
    expect(screen.getByRole('option', { name: 'name ar' }).getAttribute('aria-selected')).toBe('true');
    fireEvent.click(screen.getByRole('option', { name: 'name nb' }));
    expect(chosen).toEqual(['ar', 'nb']);
    fireEvent.click(screen.getByRole('button'));
    fireEvent.keyDown(screen.getByRole('listbox'), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(chosen).toHaveLength(2);
  });
});

describe('captions in the clip player', () => {
  it('loads the clip\'s WebVTT beside its MP4 as a hidden track with a CC toggle', async () => {
    const b = installFake({ 'SystemService.MediaURL': ([p]) => `/media/${String(p).split('/').pop()}` });
    actions.applySnapshot(
      decodeSnapshot(snapshot({ clips: [clip(0, { status: 'done', needsRender: false, outputPath: '/o/rendered/clip_000.mp4', outputVersion: 3 })] })),
    );
    const { container } = show(<RenderScreen />);
    await act(() => tick(10));
    expect(b.called('SystemService.MediaURL').map((c) => c.args)).toEqual([['/o/rendered/clip_000.mp4'], ['/o/rendered/clip_000.vtt']]);
    const track = container.querySelector('video track') as HTMLTrackElement;
    expect(track.getAttribute('src')).toBe('/media/clip_000.vtt?v=3');
    expect(track.getAttribute('kind')).toBe('captions');
    expect(track.hasAttribute('default')).toBe(false);
    const cc = screen.getByRole('button', { name: 'Captions' });
    expect(cc.getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(cc);
    expect(cc.getAttribute('aria-pressed')).toBe('true');
  });

  it('offers no captions when the clip has no WebVTT URL', async () => {
    installFake({ 'SystemService.MediaURL': ([p]) => (String(p).endsWith('.mp4') ? '/media/a.mp4' : '') });
    actions.applySnapshot(decodeSnapshot(snapshot({ clips: [clip(0, { status: 'done', needsRender: false, outputPath: '/o/a.mp4' })] })));
    const { container } = show(<RenderScreen />);
    await act(() => tick(10));
    expect(container.querySelector('video')).toBeTruthy();
    expect(container.querySelector('track')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Captions' })).toBeNull();
  });
});

describe('script export', () => {
  const script = { segments: [{ id: 's', startMs: 0, endMs: 900, text: 'hi' }], language: 'en', cleaned: true, warnings: [] };

  it('exports the stored script in the chosen format and says where it went', async () => {
    let answer: unknown = '/out/talk.vtt';
    const b = installFake({
      'SystemService.ExportScript': () => {
        if (answer instanceof Error) throw answer;
        return answer;
      },
    });
    actions.applySnapshot(decodeSnapshot(snapshot({ script, workflow: workflow({ revision: 2 }) })));
    show(<ExtractScreen />);
    fireEvent.change(screen.getByRole('combobox', { name: 'Export format' }), { target: { value: 'vtt' } });
    fireEvent.click(screen.getByRole('button', { name: 'Export…' }));
    await act(() => tick(10));
    expect(b.called('SystemService.ExportScript').map((c) => c.args)).toEqual([['vtt']]);
    expect(get().notices.map((n) => [n.message, n.severity])).toEqual([['Script exported to /out/talk.vtt', 'info']]);

    // A cancelled dialog says nothing; a failure is an error notice.
    answer = '';
    fireEvent.click(screen.getByRole('button', { name: 'Export…' }));
    await act(() => tick(10));
    expect(get().notices).toHaveLength(1);
    answer = new Error('renderer: exporting /x: open /x: permission denied');
    fireEvent.click(screen.getByRole('button', { name: 'Export…' }));
    await act(() => tick(10));
    expect(get().notices.map((n) => [n.message, n.severity])[1]).toEqual(['The script could not be exported.', 'error']);
  });

  it('is not offered while only a draft is shown or without a stored script', () => {
    installFake();
    actions.applySnapshot(decodeSnapshot(snapshot({ workflow: workflow({ revision: 2 }) })));
    show(<ExtractScreen />);
    expect(screen.getByRole('button', { name: 'Export…' })).toHaveProperty('disabled', true);
    cleanup();
    actions.applySnapshot(decodeSnapshot(snapshot({ script, workflow: workflow({ revision: 3 }) })));
    act(() => actions.setWorkflow(decodeWorkflow({ ...workflow({ revision: 4 }), draftScript: script })));
    show(<ExtractScreen />);
    expect(screen.getByRole('button', { name: 'Export…' })).toHaveProperty('disabled', true);
  });
});

describe('transcript on Extract', () => {
  const script = {
    segments: [
      { id: 'a', startMs: 0, endMs: 900, text: 'script first' },
      { id: 'b', startMs: 1000, endMs: 1900, text: 'script second' },
    ],
    language: 'en', cleaned: true, warnings: [],
  };
  const texts = () => screen.getAllByRole('listitem').map((li) => li.textContent);

  it('lists the stored script as the clips say it, read again when the clips change', async () => {
    let said = { ...script, segments: [script.segments[0], { ...script.segments[1], text: 'edited in a clip' }] };
    const b = installFake({ 'StoreService.GetTranscript': () => said });
    actions.applySnapshot(decodeSnapshot(snapshot({ script, clips: [clip(0)], workflow: workflow({ revision: 2 }) })));
    show(<ExtractScreen />);
    await act(() => tick(10));
    expect(texts()).toEqual(['00:00:00.000 – 00:00:00.900script first', '00:00:01.000 – 00:00:01.900edited in a clip']);
    expect(b.called('StoreService.GetTranscript')).toHaveLength(1);

    // A new snapshot of the same script keeps the transcript shown while
    // the changed clips are read again.
    said = { ...said, segments: [{ ...script.segments[0], text: 'edited again' }, said.segments[1]] };
    act(() => actions.applySnapshot(decodeSnapshot(snapshot({ script, clips: [clip(0), clip(1)], workflow: workflow({ revision: 3 }) }))));
    expect(texts()[1]).toContain('edited in a clip');
    await act(() => tick(10));
    expect(texts()).toEqual(['00:00:00.000 – 00:00:00.900edited again', '00:00:01.000 – 00:00:01.900edited in a clip']);
    expect(b.called('StoreService.GetTranscript')).toHaveLength(2);

    // A snapshot that changes nothing the transcript is made of (a clip's
    // render status) does not read it again.
    act(() =>
      actions.applySnapshot(
        decodeSnapshot(snapshot({ script, clips: [clip(0), clip(1, { status: 'done' })], workflow: workflow({ revision: 4 }) })),
      ),
    );
    await act(() => tick(10));
    expect(texts()[0]).toContain('edited again');
    expect(b.called('StoreService.GetTranscript')).toHaveLength(2);
  });

  it('lists the stored script while the transcript cannot be read, and a new script until it is', async () => {
    installFake({
      'StoreService.GetTranscript': () => {
        throw new Error('store: no project loaded');
      },
    });
    actions.applySnapshot(decodeSnapshot(snapshot({ script, workflow: workflow({ revision: 2 }) })));
    show(<ExtractScreen />);
    await act(() => tick(10));
    expect(texts()).toEqual(['00:00:00.000 – 00:00:00.900script first', '00:00:01.000 – 00:00:01.900script second']);
    expect(get().notices).toEqual([]);

    // A transcript read for another script is not shown over this one.
    actions.patch({ transcript: { script: { ...script, segments: [] }, value: { ...script, segments: [{ id: 'x', startMs: 0, endMs: 5, text: 'old' }] } } });
    await act(() => tick(10));
    expect(texts()).toHaveLength(2);
  });
});

describe('title bar', () => {
  it('follows the pointer only past the threshold, and a double-click toggles maximise', () => {
    installFake();
    const posted: unknown[] = [];
    (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { tavrel: { postMessage: (m: unknown) => posted.push(m) } } };
    try {
      show(<TitleBar />);
      const bar = screen.getByRole('banner');
      const press = (x: number, detail = 1) => fireEvent.mouseDown(bar, { button: 0, buttons: 1, screenX: x, screenY: 10, detail });
      const moveTo = (x: number, buttons = 1) => fireEvent.mouseMove(window, { screenX: x, screenY: 10, buttons });
      // a click, a wobble under the threshold, then a release: nothing
      press(100);
      moveTo(102);
      fireEvent.mouseUp(window);
      moveTo(150);
      expect(posted).toEqual([]);
      // a double-click: no drag, one toggle
      press(100, 1);
      fireEvent.mouseUp(window);
      press(100, 2);
      fireEvent.mouseUp(window);
      fireEvent.doubleClick(bar);
      expect(posted).toEqual([{ op: 'toggle-maximise' }]);
      // a drag: one message once past the threshold, from where the pointer is
      posted.length = 0;
      press(100);
      moveTo(103);
      moveTo(106);
      moveTo(130);
      expect(posted).toEqual([{ op: 'drag', x: 106, y: 10, button: 1 }]);
    } finally {
      delete (window as unknown as { webkit?: unknown }).webkit;
    }
  });
});
