// What the user reads when something goes wrong, how long notices stay and
// where, and the question before a close that would stop a render.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { type TKey, i18n } from '../i18n';
import { actions, get } from '../state/store';
import { describeError } from '../state/errors';
import { Notices, noticeLifetimeMs } from '../ui/common';
import { installFake, snapshot, workflow } from './fakeBridge';
import { mountApp } from './mountApp';

beforeEach(() => {
  void i18n.changeLanguage('en');
  window.matchMedia = ((q: string) => ({
    matches: false, media: q, addEventListener() {}, removeEventListener() {},
    addListener() {}, removeListener() {}, onchange: null, dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// What the page puts on the clipboard.
const stubClipboard = () => {
  const written: string[] = [];
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (v: string) => void written.push(v) }, configurable: true });
  return written;
};

describe('failures the core has named', () => {
  // The messages as the core sends them: the kind's phrase somewhere in the
  // wrap chain, the part's own words behind it.
  const cases: [string, string, TKey][] = [
    ['store: probing video: media: the file is empty: ffmpeg probe failed (exit 1): [mov,mp4,m4a,3gp,3g2,mj2 @ 0x5591c4d98040] moov atom not found\n/v/empty.mp4: Invalid data found when processing input',
      'The file is empty (0 bytes). Choose another video file.', 'errors.hint.emptyFile'],
    ['store: extracting audio: media: the file has no sound: ffmpeg extract-audio failed (exit 1): Output file #0 does not contain any stream',
      'The file has no sound to transcribe (a picture, or a video without audio). Choose a video with speech.', 'errors.hint.noAudio'],
    ['renderer: clip 2: media: the disk is full: ffmpeg render failed (exit 0): Error writing trailer of /v/clip_002.mp4: No space left on device',
      'The disk is full. Free some space where the project is saved, then try again.', 'errors.hint.diskFull'],
    ['speech: the service did not answer in time: context deadline exceeded',
      'The speech service did not answer in time. Check the connection and try again.', 'errors.hint.serviceTimeout'],
    ["store: transcribing: speech: the service's certificate is not trusted: SSL certificate problem: unable to get local issuer certificate: Server unavailable",
      'The speech service’s certificate is not trusted. Check the service address, or ask its administrator to renew the certificate.',
      'errors.hint.badCertificate'],
    ['system: no file manager was found: exit status 3', 'No file manager was found to open the folder.', 'errors.hint.noFileManager'],
  ];

  it('shows one line per kind in every language and keeps the whole message as details', async () => {
    for (const [raw, english, key] of cases) {
      const shown = describeError(new Error(raw));
      expect(shown.text, raw).toBe(english);
      expect(shown.details).toBe(raw);
      expect(shown.text).not.toContain('\n');
      for (const lang of ['nb', 'ru']) {
        await i18n.changeLanguage(lang);
        const local = describeError(new Error(raw)).text;
        expect(local, `${lang}: ${key}`).toBe(i18n.t(key));
        expect(local).not.toBe(english);
      }
      await i18n.changeLanguage('en');
    }
  });
});

// The surfaces that show a failure's line: the whole message must be one
// click away there, folded, selectable and copyable.
describe('details of a failure', () => {
  const mount = (path: string, handlers: Record<string, (a: unknown[]) => unknown>) => {
    const written = stubClipboard();
    mountApp(path, snapshot(), handlers);
    return written;
  };
  // The line leads, the raw words sit folded under "Details" and Copy puts
  // exactly them on the clipboard.
  const expectFolded = async (where: HTMLElement, line: string, raw: string, written: string[]) => {
    const disclosure = where.querySelector('details')!;
    expect(disclosure, 'no Details disclosure').toBeTruthy();
    expect(disclosure.open).toBe(false);
    expect(disclosure.querySelector('summary')?.textContent).toBe('Details');
    expect(disclosure.querySelector('code')?.textContent).toBe(raw);
    expect(where.textContent!.indexOf(line)).toBeLessThan(where.textContent!.indexOf('Details'));
    fireEvent.click(within(disclosure).getByRole('button', { name: 'Copy' }));
    await waitFor(() => expect(written).toEqual([raw]));
    expect(within(disclosure).getByRole('button', { name: 'Copied' })).toBeTruthy();
  };

  it('keeps curl’s words one click under the sign-in form’s line for an untrusted certificate', async () => {
    const raw = "speech: the service's certificate is not trusted: SSL certificate problem: unable to get local issuer certificate: Server unavailable";
    const written = mount('/start', {
      'AuthService.Login': () => {
        throw new Error(raw);
      },
    });
    act(() => actions.sessionAnonymous());
    const form = await screen.findByRole('form', { name: 'Sign in to the speech service' });
    fireEvent.change(screen.getByLabelText('User name'), { target: { value: 'ann' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.submit(form);
    const line = 'The speech service’s certificate is not trusted. Check the service address, or ask its administrator to renew the certificate.';
    await waitFor(() => expect(within(form).getByRole('alert').textContent).toBe(line));
    await expectFolded(form, line, raw, written);
    // Shown in the form only, not again as a notice.
    expect(get().notices).toEqual([]);
  });

  it.each([
    ['probe', 'FFMPEGService.Probe', 'media: the file is empty: ffmpeg probe failed (exit 1): /v/talk.mp4: Invalid data found when processing input',
      'Could not read the source video: The file is empty (0 bytes). Choose another video file.'],
    ['composition preview', 'PreviewService.Frame', 'renderer: compose preview: ffmpeg render failed (exit 1): Invalid argument',
      'Could not load the composition preview: Rendering failed.'],
  ])('keeps the %s’s words one click under the Select screen’s notice', async (_, method, raw, line) => {
    const written = mount('/select', {
      [method]: () => {
        throw new Error(raw);
      },
    });
    const notice = await screen.findByRole('alert', {}, { timeout: 3000 });
    expect(notice.textContent).toContain(line);
    await expectFolded(notice, line, raw, written);
  });
});

describe('notices', () => {
  const mount = () =>
    render(
      <I18nextProvider i18n={i18n}>
        <Notices />
      </I18nextProvider>,
    );

  it('lets information go after a few seconds, holds it under the pointer, and keeps errors', () => {
    vi.useFakeTimers();
    installFake();
    mount();
    act(() => {
      actions.pushNotice('Script exported to /out/talk.srt', 'info');
      actions.pushNotice('The script could not be exported.', 'error', 'renderer: exporting: disk full');
    });
    expect(screen.getByText('Script exported to /out/talk.srt')).toBeTruthy();
    act(() => vi.advanceTimersByTime(noticeLifetimeMs - 1));
    expect(get().notices).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(get().notices.map((n) => n.severity)).toEqual(['error']);
    expect(screen.queryByText('Script exported to /out/talk.srt')).toBeNull();

    act(() => actions.pushNotice('Clip 1 was rendered.', 'info'));
    const held = screen.getByText('Clip 1 was rendered.').closest('[role=status]')!;
    fireEvent.mouseEnter(held);
    act(() => vi.advanceTimersByTime(noticeLifetimeMs * 3));
    expect(screen.getByText('Clip 1 was rendered.')).toBeTruthy();
    fireEvent.mouseLeave(held);
    act(() => vi.advanceTimersByTime(noticeLifetimeMs));
    expect(screen.queryByText('Clip 1 was rendered.')).toBeNull();

    // The error stays until dismissed.
    act(() => vi.advanceTimersByTime(10 * 60_000));
    expect(screen.getByRole('alert').textContent).toContain('The script could not be exported.');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(get().notices).toEqual([]);
  });

  it('says what to do about the keyring, in the page’s language, until dismissed', async () => {
    vi.useFakeTimers();
    installFake();
    mount();
    act(() => actions.pushNotice('Could not save login securely; restart will require sign-in', 'info'));
    expect(screen.getByRole('alert').textContent).toContain('Start or unlock your keyring, then sign in again.');
    await act(async () => {
      await i18n.changeLanguage('nb');
    });
    expect(screen.getByRole('alert').textContent).toContain('Start eller lås opp nøkkelringen');
    act(() => vi.advanceTimersByTime(10 * 60_000));
    expect(get().notices).toHaveLength(1);
  });

  it('stack at the bottom of the window, never over the title bar or a screen heading', () => {
    installFake();
    mount();
    const region = screen.getByRole('region', { name: 'Notifications' });
    const classes = region.className.split(/\s+/);
    expect(classes).toContain('fixed');
    expect(classes).toContain('bottom-4');
    expect(classes.filter((c) => /^(top|inset|inset-y)-/.test(c))).toEqual([]);
  });
});

describe('opening the output folder without a file manager', () => {
  it('names the folder, with its path to copy', async () => {
    const snap = snapshot({
      clips: [{ index: 0, startMs: 0, endMs: 10000, outputPath: '/v/talk/rendered/clip_000.mp4', status: 'done', needsRender: false,
        outputVersion: 1, error: '', renderedFingerprint: '', segments: [] }],
      workflow: workflow({ revision: 3, rendering: { reached: true, hasResult: true, stale: false } }),
    });
    const written = stubClipboard();
    mountApp('/render', snap, {
      'SystemService.RevealInFinder': () => {
        throw new Error('system: no file manager was found: exit status 3');
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Open output folder' }));
    const notice = await screen.findByRole('alert');
    expect(notice.textContent).toContain('No file manager was found to open the folder. Its path is /v/talk');
    expect(notice.textContent).not.toContain('exit status');
    fireEvent.click(within(notice).getByRole('button', { name: 'Copy' }));
    await waitFor(() => expect(written).toEqual(['/v/talk']));
    expect(within(notice).getByRole('button', { name: 'Copied' })).toBeTruthy();
  });
});

describe('closing the window', () => {
  const start = (wf: Record<string, unknown>, job?: { stage: string }) => {
    const snap = snapshot({ workflow: workflow(wf) });
    return mountApp('/select', snap, { 'SystemService.Close': () => null }, () => {
      actions.patch({ platform: 'linux' });
      if (job) {
        actions.patch((s) => ({
          job: { ...s.job, status: 'running', progress: { jobID: 'j1', runID: '', clipPct: 0, stage: job.stage, pct: 0.2, message: '', clipIndex: 0 } as never },
        }));
      }
    });
  };
  const question = 'A render is running — stop it and quit?';

  it('asks before a close from the window manager or the ✕ stops a render', async () => {
    const b = start({ mode: 'automatic', phase: 'working', stage: 'rendering', jobID: 'j1', runID: 'r1' });
    await waitFor(() => expect(window.tavrelCloseRequested).toBeTypeOf('function'));
    let taken = false;
    act(() => {
      taken = window.tavrelCloseRequested!();
    });
    expect(taken).toBe(true);
    const dialog = await screen.findByRole('alertdialog');
    expect(dialog.textContent).toContain(question);
    // Stopping work is destructive: a stray Enter keeps the render.
    expect(document.activeElement?.textContent).toBe('Cancel');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(b.called('SystemService.Close')).toHaveLength(0);

    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    fireEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'OK' }));
    await waitFor(() => expect(b.called('SystemService.Close')).toHaveLength(1));
  });

  it('asks for a single clip being rendered too, and closes at once otherwise', async () => {
    const one = start({ phase: 'idle' }, { stage: 'rendering' });
    await waitFor(() => expect(window.tavrelCloseRequested).toBeTypeOf('function'));
    act(() => void window.tavrelCloseRequested!());
    const dialog = await screen.findByRole('alertdialog');
    expect(dialog.textContent).toContain(question);
    fireEvent.click(within(dialog).getByRole('button', { name: 'OK' }));
    await waitFor(() => expect(one.called('SystemService.Close')).toHaveLength(1));
    cleanup();

    for (const [wf, job] of [
      [{ phase: 'idle' }, undefined],
      [{ mode: 'automatic', phase: 'working', stage: 'extraction', jobID: 'j2', runID: 'r2' }, { stage: 'extraction' }],
    ] as const) {
      const b = start(wf, job);
      await waitFor(() => expect(window.tavrelCloseRequested).toBeTypeOf('function'));
      act(() => void window.tavrelCloseRequested!());
      await waitFor(() => expect(b.called('SystemService.Close')).toHaveLength(1));
      expect(screen.queryByRole('alertdialog')).toBeNull();
      cleanup();
    }
  });
});
