import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { actions, get } from '../state/store';
import {
  applySession, bootstrap, commitClipDraft, editClipDraft, editProject, enqueueWrite, flushEdits, startEventBridge,
  switchProject, errorText,
} from '../state/ops';
import { gatingReason, landingRoute, reachable } from '../state/derived';
import { decodeSnapshot, decodeToolchain } from '../model';
import { clip, installFake, project, snapshot, tick, workflow } from './fakeBridge';
import { i18n } from '../i18n';

beforeEach(() => {
  void i18n.changeLanguage('en');
});

describe('revision guards', () => {
  it('ignores a state event at the taken revision but applies a snapshot at it', () => {
    const b = installFake();
    startEventBridge();
    b.emit('clips:updated', { revision: 5, data: [clip(0)] });
    expect(get().clips).toHaveLength(1);
    b.emit('clips:updated', { revision: 5, data: [clip(0), clip(1)] });
    expect(get().clips).toHaveLength(1);
    actions.applySnapshot(decodeSnapshot(snapshot({ clips: [clip(0), clip(1)], workflow: workflow({ revision: 5 }) })));
    expect(get().clips).toHaveLength(2);
  });

  it('never lets an older snapshot roll back a newer event', () => {
    const b = installFake();
    startEventBridge();
    b.emit('project:updated', { revision: 9, data: project({ name: 'New' }) });
    actions.applySnapshot(decodeSnapshot(snapshot({ project: project({ name: 'Old' }), workflow: workflow({ revision: 7 }) })));
    expect(get().project?.name).toBe('New');
    expect(get().workflow.revision).toBe(7); // workflow had no newer event
    expect(get().revisions).toMatchObject({ project: 9, script: 7, clips: 7, workflow: 7 });
    // and the revisions never go down
    actions.applySnapshot(decodeSnapshot(snapshot({ workflow: workflow({ revision: 3 }) })));
    expect(get().revisions).toMatchObject({ project: 9, workflow: 7 });
  });

  it('treats a blank project event as no project and drops every clip draft', () => {
    const b = installFake();
    startEventBridge();
    b.emit('project:updated', { revision: 1, data: project() });
    b.emit('clips:updated', { revision: 2, data: [clip(0)] });
    editClipDraft(0, (d) => ({ ...d, start: '00:00:01.000' }));
    expect(get().clipDrafts[0]).toBeDefined();
    b.emit('project:updated', { revision: 3, data: { name: '', videoPath: '', outputDir: '', targetTimeSec: 0 } });
    expect(get().project).toBeNull();
    expect(get().clipDrafts).toEqual({});
  });

  it('keeps clip drafts only for clips that still exist', () => {
    const b = installFake();
    startEventBridge();
    b.emit('clips:updated', { revision: 1, data: [clip(0), clip(1)] });
    editClipDraft(0, (d) => ({ ...d, end: '1' }));
    editClipDraft(1, (d) => ({ ...d, end: '2' }));
    b.emit('clips:updated', { revision: 2, data: [clip(0)] });
    expect(Object.keys(get().clipDrafts)).toEqual(['0']);
  });

  it('applies sessions by revision and turns warnings into info notices', () => {
    installFake();
    applySession({ username: 'ann', expiresAt: '', revision: 4, warning: 'Renew soon' });
    applySession({ username: '', expiresAt: '', revision: 3, warning: '' });
    expect(get().session.status).toBe('authenticated');
    expect(get().notices).toEqual([{ id: expect.any(Number), message: 'Renew soon', severity: 'info', details: '' }]);
    applySession({ username: '', expiresAt: '', revision: 5, warning: '' });
    expect(get().session.status).toBe('anonymous');
  });

  it('shows a session warning once per revision, as the login answer and its event both carry it', () => {
    const b = installFake();
    startEventBridge();
    const info = { username: 'ann', expiresAt: '', revision: 6, warning: 'Could not save login securely' };
    applySession(info);
    b.emit('auth:changed', info);
    expect(get().notices.map((n) => n.message)).toEqual(['Could not save login securely']);
    actions.dismissNotice(get().notices[0].id);
    b.emit('auth:changed', info);
    expect(get().notices).toEqual([]);
    b.emit('auth:changed', { ...info, revision: 7 });
    expect(get().notices).toHaveLength(1);
  });

  it('cuts a failure of any length to what a notice can hold', () => {
    installFake();
    const huge = `store: ${'x'.repeat(1_000_000)}`;
    actions.pushError(new Error(huge));
    actions.pushNotice(huge, 'info', huge);
    const [error, info] = get().notices;
    expect(error.details.length).toBeLessThan(5000);
    expect(error.details.startsWith('store: xxx')).toBe(true);
    expect(error.details.endsWith('…')).toBe(true);
    expect(info.message.length).toBeLessThan(5000);
    expect(info.details.length).toBeLessThan(5000);
  });

  it('adds no notice equal to one still shown; a dismissed one may come back', () => {
    installFake();
    for (let i = 0; i < 4; i += 1) actions.pushNotice('Invalid username or password');
    actions.pushNotice('Invalid username or password', 'info');
    actions.pushNotice('Server unavailable');
    expect(get().notices.map((n) => [n.message, n.severity])).toEqual([
      ['Invalid username or password', 'error'],
      ['Invalid username or password', 'info'],
      ['Server unavailable', 'error'],
    ]);
    actions.dismissNotice(get().notices[0].id);
    actions.pushNotice('Invalid username or password');
    expect(get().notices.filter((n) => n.severity === 'error').map((n) => n.message)).toEqual([
      'Server unavailable', 'Invalid username or password',
    ]);
  });

  it('takes toolchain and update snapshots only when not older', () => {
    installFake();
    actions.applyToolchain(decodeToolchain({ revision: 4, phase: 'ready', status: { ready: true } }));
    actions.applyToolchain(decodeToolchain({ revision: 3, phase: 'checking' }));
    expect(get().toolchain?.phase).toBe('ready');
  });
});

describe('job filter', () => {
  const setup = () => {
    const b = installFake();
    startEventBridge();
    b.emit('workflow:updated', { revision: 2, data: workflow({ revision: 2, jobID: 'job-2', phase: 'working', stage: 'rendering' }) });
    return b;
  };
  const progress = (jobID: string) => ({ jobID, runID: '', stage: 'rendering', pct: 0.5, clipPct: 0.2, message: 'm', clipIndex: 0 });

  it('drops progress of another job', () => {
    const b = setup();
    b.emit('job:progress', progress('job-1'));
    b.emit('job:progress', progress(''));
    expect(get().job).toEqual({ status: 'idle', progress: null, error: null, finishedStage: null });
  });

  it('follows the current job to its end', () => {
    const b = setup();
    b.emit('job:progress', progress('job-2'));
    expect(get().job.status).toBe('running');
    b.emit('job:done', { jobID: 'job-1', stage: 'rendering', runID: '' });
    expect(get().job.status).toBe('running');
    b.emit('job:error', { jobID: 'job-2', stage: 'rendering', runID: '', message: 'renderer: clip 0: context canceled' });
    expect(get().job).toMatchObject({ status: 'error', error: 'renderer: clip 0: context canceled', finishedStage: 'rendering', progress: null });
    expect(get().notices.at(-1)).toMatchObject({ message: 'Rendering clip 1 was cancelled.', severity: 'error', details: 'renderer: clip 0: context canceled' });
  });

  it.each([
    ['en', 'The page could not take in a change from Tavrel. Reload the page if something looks out of date.'],
    ['nb', 'Siden kunne ikke ta inn en endring fra Tavrel. Last inn siden på nytt hvis noe ser utdatert ut.'],
    ['ru', 'Страница не смогла принять изменение от Tavrel. Перезагрузите страницу, если что-то выглядит устаревшим.'],
  ])('reports a failing handler as a notice in %s with the topic as details, and keeps the bridge running', (lang, text) => {
    void i18n.changeLanguage(lang);
    const b = setup();
    const spy = vi.spyOn(actions, 'setClips').mockImplementationOnce(() => {
      throw new Error('bad');
    });
    b.emit('clips:updated', { revision: 3, data: [] });
    expect(get().notices.at(-1)).toMatchObject({ message: text, severity: 'error', details: 'clips:updated: bad' });
    spy.mockRestore();
    b.emit('clips:updated', { revision: 4, data: [clip(0)] });
    expect(get().clips).toHaveLength(1);
  });
});

describe('write queue and drafts', () => {
  afterEach(() => vi.useRealTimers());

  it('writes two quick project edits as one SetProject', async () => {
    vi.useFakeTimers();
    const b = installFake({ 'StoreService.SetProject': () => null });
    void editProject(decodeSnapshot(snapshot()).project);
    await vi.advanceTimersByTimeAsync(100);
    void editProject({ ...decodeSnapshot(snapshot()).project, name: 'Second' });
    await vi.advanceTimersByTimeAsync(139);
    expect(b.called('StoreService.SetProject')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(2);
    expect(b.called('StoreService.SetProject')).toHaveLength(1);
    expect((b.called('StoreService.SetProject')[0].args[0] as { name: string }).name).toBe('Second');
    expect(get().projectDraft).toBeNull();
    expect(get().project?.name).toBe('Second');
  });

  it('starts each write after the previous one ended, also after a failure', async () => {
    installFake();
    const order: string[] = [];
    let release!: () => void;
    const first = enqueueWrite(async () => {
      order.push('a start');
      await new Promise<void>((r) => (release = r));
      order.push('a fail');
      throw new Error('write failed');
    });
    const second = enqueueWrite(async () => {
      order.push('b');
      return 'ok';
    });
    await tick();
    expect(order).toEqual(['a start']);
    release();
    await expect(first).rejects.toThrow('write failed');
    await expect(second).resolves.toBe('ok');
    expect(order).toEqual(['a start', 'a fail', 'b']);
  });

  it('keeps a failed project save as a draft with a notice', async () => {
    installFake({
      'StoreService.SetProject': () => {
        throw new Error('store: disk full');
      },
    });
    const p = decodeSnapshot(snapshot()).project;
    await expect(editProject(p, true)).rejects.toThrow('store: disk full');
    expect(get().projectDraft).toBe(p);
    expect(get().notices.at(-1)?.message).toBe('Could not save the project.');
  });

  it('commits a clip draft as a ClipEdit, re-reads the snapshot and drops the draft', async () => {
    const b = installFake({
      'StoreService.UpdateClipContent': () => null,
      'StoreService.GetSnapshot': () => snapshot({ clips: [clip(0, { endMs: 8000 })], workflow: workflow({ revision: 3 }) }),
    });
    actions.setClips(decodeSnapshot(snapshot({ clips: [clip(0)] })).clips);
    editClipDraft(0, (d) => ({ ...d, end: '8', cues: d.cues.map((c) => ({ ...c, text: 'edited' })) }));
    await commitClipDraft(0);
    expect(b.called('StoreService.UpdateClipContent')[0].args).toEqual([
      0, { startMs: 0, endMs: 8000, segments: [{ id: 'c0', startMs: 0, endMs: 4000, text: 'edited' }] },
    ]);
    expect(get().clipDrafts[0]).toBeUndefined();
    expect(get().clips[0].endMs).toBe(8000);
  });

  it('fails flushEdits on an unreadable time and keeps the draft with its error', async () => {
    const b = installFake({ 'StoreService.UpdateClipContent': () => null });
    actions.setProject(decodeSnapshot(snapshot()).project);
    actions.setClips(decodeSnapshot(snapshot({ clips: [clip(0), clip(1)] })).clips);
    editClipDraft(0, (d) => ({ ...d, end: '1:75' }));
    editClipDraft(1, (d) => ({ ...d, end: '00:00:19.000' }));
    b.handlers['StoreService.GetSnapshot'] = () => snapshot({ clips: [clip(0), clip(1)], workflow: workflow({ revision: 2 }) });
    await expect(flushEdits()).rejects.toThrow('Minutes and seconds must be below 60.');
    expect(get().clipDrafts[0]).toMatchObject({ error: 'Minutes and seconds must be below 60.', dirty: true });
    // the other draft was still committed
    expect(b.called('StoreService.UpdateClipContent').map((c) => c.args[0])).toEqual([1]);
  });

  it('sends an edit once when a flush follows its commit at once, and waits for it', async () => {
    // The store answers the first edit and rejects a repeat of it, as it
    // does once the clip's range has changed under the old cue list.
    let stored = 0;
    let release!: () => void;
    const b = installFake({
      'StoreService.UpdateClipContent': async (args) => {
        if (stored > 0 && (args[1] as { endMs: number }).endMs === 8000) throw new Error('store: subtitle has invalid text or source times');
        await new Promise<void>((r) => (release = r));
        stored += 1;
        return null;
      },
      // a re-read takes a round trip, as over the bridge
      'StoreService.GetSnapshot': async () => {
        await tick(5);
        return snapshot({ clips: [clip(0, { endMs: 8000 })], workflow: workflow({ revision: 3 }) });
      },
    });
    actions.setProject(decodeSnapshot(snapshot()).project);
    actions.setClips(decodeSnapshot(snapshot({ clips: [clip(0)] })).clips);
    editClipDraft(0, (d) => ({ ...d, end: '8' }));
    const blur = commitClipDraft(0);
    let flushed = false;
    const flush = flushEdits().then(() => (flushed = true));
    await tick();
    expect(flushed).toBe(false);
    release();
    await blur;
    await flush;
    expect(b.called('StoreService.UpdateClipContent')).toHaveLength(1);
    expect(get().clipDrafts[0]).toBeUndefined();
    expect(get().clips[0].endMs).toBe(8000);
  });

  it('sends two edits of one clip in order, the later one with its own content', async () => {
    const releases: (() => void)[] = [];
    const b = installFake({
      'StoreService.UpdateClipContent': () => new Promise<null>((r) => releases.push(() => r(null))),
      'StoreService.GetSnapshot': async () => {
        await tick(5);
        return snapshot({ clips: [clip(0, { endMs: 7000 })], workflow: workflow({ revision: 3 }) });
      },
    });
    actions.setProject(decodeSnapshot(snapshot()).project);
    actions.setClips(decodeSnapshot(snapshot({ clips: [clip(0)] })).clips);
    editClipDraft(0, (d) => ({ ...d, end: '8' }));
    const first = commitClipDraft(0);
    editClipDraft(0, (d) => ({ ...d, end: '7' }));
    const second = commitClipDraft(0);
    const flush = flushEdits();
    await tick();
    expect(b.called('StoreService.UpdateClipContent')).toHaveLength(1);
    releases[0]();
    await first;
    // the later draft outlives the earlier commit's re-read
    expect(get().clipDrafts[0]?.end).toBe('7');
    await tick();
    releases[1]();
    await Promise.all([second, flush]);
    expect(b.called('StoreService.UpdateClipContent').map((c) => (c.args[1] as { endMs: number }).endMs)).toEqual([8000, 7000]);
    expect(get().clipDrafts[0]).toBeUndefined();
  });

  it('stores a failed clip commit as the draft error, translated', async () => {
    installFake({
      'StoreService.UpdateClipContent': () => {
        throw new Error('Server unavailable');
      },
    });
    actions.setClips(decodeSnapshot(snapshot({ clips: [clip(0)] })).clips);
    editClipDraft(0, (d) => ({ ...d, end: '9' }));
    await expect(commitClipDraft(0)).rejects.toThrow();
    expect(get().clipDrafts[0].error).toBe('Server unavailable');
    void i18n.changeLanguage('ru');
    expect(errorText(new Error('  Server unavailable '))).toBe('Сервер недоступен');
    expect(errorText(new Error('store: odd'))).toBe('Не удалось выполнить операцию.');
  });
});

describe('gating and reachability', () => {
  const ready = () => {
    installFake();
    actions.setBootstrap('done');
    actions.sessionAuthenticated({ username: 'ann', expiresAt: '', revision: 1, warning: '' });
    actions.applyToolchain(decodeToolchain({ revision: 1, phase: 'ready', status: { ready: true } }));
    actions.patch({ projectPreferences: { snapshot: { path: '/p', source: 'home', usable: false, error: 'x' }, busy: false } });
  };

  it('blocks New on an unusable folder while Open stays allowed', () => {
    ready();
    expect(gatingReason(get(), 'new')).toBe('home.gating.folder');
    expect(gatingReason(get(), 'open')).toBeNull();
  });

  it.each([
    [{ projectSwitching: true }, 'home', 'home.gating.switching'],
    [{ workflow: { ...decodeSnapshot(snapshot()).workflow, phase: 'working' } }, 'open', 'home.gating.busy'],
    [{ workflow: { ...decodeSnapshot(snapshot()).workflow, phase: 'presenting' } }, 'resume', null],
    [{ bootstrap: 'loading' }, 'open', 'home.gating.bootstrap'],
    [{ session: { status: 'anonymous', session: null } }, 'open', 'home.gating.signIn'],
    [{ toolchain: decodeToolchain({ revision: 2, phase: 'downloading', status: { ready: true } }) }, 'open', 'home.gating.tools'],
    [{ projectPreferences: { snapshot: null, busy: false } }, 'new', 'home.gating.folderLoading'],
    [{ selection: { mediaInfo: null, probing: false, starting: true } }, 'home', 'home.gating.busy'],
  ] as const)('%j gives %s → %s', (patch, kind, reason) => {
    ready();
    actions.patch(patch as never);
    expect(gatingReason(get(), kind)).toBe(reason);
  });

  it('lands on the furthest reachable screen once ready with a project', () => {
    ready();
    expect(landingRoute(get())).toBeNull();
    actions.setProject(decodeSnapshot(snapshot()).project);
    expect(landingRoute(get())).toBe('/select');
    actions.setClips(decodeSnapshot(snapshot({ clips: [clip(0)] })).clips);
    expect(landingRoute(get())).toBe('/split');
    actions.setClips(decodeSnapshot(snapshot({ clips: [clip(0, { status: 'failed' })] })).clips);
    expect(landingRoute(get())).toBe('/render');
    expect(reachable(get(), 'extract')).toBe(false);
  });

  it('does not run a switch that the gating blocks, and clears the switch flag after a failure', async () => {
    ready();
    const body = vi.fn(async () => '/select');
    expect(await switchProject('new', body)).toBeUndefined();
    expect(body).not.toHaveBeenCalled();
    await expect(
      switchProject('home', async () => {
        throw new Error('Invalid request');
      }),
    ).rejects.toThrow();
    expect(get().projectSwitching).toBe(false);
    expect(get().notices.at(-1)?.message).toBe('Invalid request');
  });
});

describe('start-up', () => {
  const handlers = (over: Record<string, (a: unknown[]) => unknown> = {}) => ({
    'UpdaterService.GetSnapshot': () => ({ revision: 1, status: 'disabled', currentVersion: '1.3.0' }),
    'SystemService.GetProjectFolder': () => ({ path: '/home/u/Tavrel', source: 'documents', usable: true, error: '' }),
    'SystemService.TranslateTargets': () => [{ code: 'en', name: 'English', label: 'English' }],
    'SystemService.Platform': () => 'linux',
    'FFmpegSetupService.GetSnapshot': () => ({ revision: 2, phase: 'ready', status: { ready: true, version: '5.1', source: 'path' } }),
    'AppService.LoadLastProject': () => true,
    'StoreService.GetSnapshot': () => snapshot({ workflow: workflow({ revision: 4 }) }),
    'AuthService.RestoreSession': () => ({ username: 'ann', revision: 1, expiresAt: '' }),
    ...over,
  });

  it('reads every snapshot and ends done; a plain tab is the web platform', async () => {
    sessionStorage.setItem('tavrel.session.token', 'stale');
    const b = installFake(handlers());
    await bootstrap();
    await tick();
    const s = get();
    expect(s.bootstrap).toBe('done');
    expect([s.platform, s.hostPlatform]).toEqual(['web', 'linux']);
    expect(s.session.status).toBe('authenticated');
    expect(s.project?.name).toBe('Talk');
    expect(s.projectPreferences.snapshot?.usable).toBe(true);
    expect(s.translateTargets).toHaveLength(1);
    expect(s.update.currentVersion).toBe('1.3.0');
    expect(sessionStorage.getItem('tavrel.session.token')).toBeNull();
    expect(b.calls.map((c) => c.method)).toContain('AuthService.RestoreSession');
  });

  it('leaves the user anonymous without a notice when the session needs a login', async () => {
    installFake(handlers({ 'AuthService.RestoreSession': () => { throw new Error('Login required'); } }));
    await bootstrap();
    expect(get().session.status).toBe('anonymous');
    expect(get().notices).toEqual([]);
  });

  it('reports other restore failures and an unreadable toolchain', async () => {
    installFake(handlers({
      'AuthService.RestoreSession': () => { throw new Error('Server unavailable'); },
      'FFmpegSetupService.GetSnapshot': () => { throw new Error('x'); },
      'AppService.LoadLastProject': () => { throw new Error('store: bad project'); },
    }));
    await bootstrap();
    const s = get();
    expect(s.toolchain).toMatchObject({ phase: 'idle', status: { ready: false, reason: 'status unavailable' } });
    expect(s.notices.map((n) => [n.message, n.severity])).toEqual([
      ['Could not restore the last project; starting fresh.', 'info'],
      ['Server unavailable', 'error'],
    ]);
    expect(s.bootstrap).toBe('done');
  });

  it('names each damaged file the core kept aside once, in an info notice', async () => {
    const kept = '/home/u/Tavrel/Talk/clips.json.unreadable-20240501-101500';
    const b = installFake(handlers({ 'StoreService.GetSnapshot': () => snapshot({ keptFiles: [kept] }) }));
    await bootstrap();
    expect(get().notices.map((n) => [n.message, n.severity])).toEqual([
      [`A damaged project file could not be read. It was kept as ${kept} and the project opened without it.`, 'info'],
    ]);
    // Later snapshots still name it until the next load: no second notice.
    b.reconnect();
    await tick();
    expect(b.called('StoreService.GetSnapshot').length).toBeGreaterThan(1);
    expect(get().notices).toHaveLength(1);
  });

  it('warns once, until dismissed, that a folder on a file system without locks is unprotected', async () => {
    const dir = '/mnt/share/Talk';
    const unlocked = snapshot({ project: project({ outputDir: dir }), unlocked: true });
    const b = installFake(handlers({ 'StoreService.GetSnapshot': () => unlocked }));
    await bootstrap();
    const said = `The project folder ${dir} is on a file system without locks, so nothing stops another program from `
      + 'changing it at the same time. Open it in one place only, or move it to a local folder.';
    expect(get().notices.map((n) => [n.message, n.severity])).toEqual([[said, 'error']]);
    b.reconnect();
    await tick();
    expect(b.called('StoreService.GetSnapshot').length).toBeGreaterThan(1);
    expect(get().notices).toHaveLength(1);
    // Dismissed, then closed and opened again: told again.
    actions.dismissNotice(get().notices[0].id);
    b.handlers['StoreService.GetSnapshot'] = () => snapshot({ hasProject: false });
    b.reconnect();
    await tick();
    b.handlers['StoreService.GetSnapshot'] = () => unlocked;
    b.reconnect();
    await tick();
    expect(get().notices.map((n) => n.message)).toEqual([said]);
  });

  it('re-reads the state after the event stream comes back', async () => {
    const b = installFake(handlers());
    await bootstrap();
    b.handlers['StoreService.GetSnapshot'] = () =>
      snapshot({ clips: [clip(0)], workflow: workflow({ revision: 10 }) });
    b.reconnect();
    await tick();
    expect(get().clips).toHaveLength(1);
    expect(b.called('AuthService.GetSession')).toHaveLength(1);
  });
});

describe('a job that ended while the event stream was down', () => {
  const progress = { jobID: 'job-7', runID: 'run-1', stage: 'extraction', pct: 0.4, clipPct: 0, message: '', clipIndex: -1 };
  it.each([
    ['done, the run presenting', workflow({ revision: 9, mode: 'automatic', phase: 'presenting', jobID: 'job-7', stage: 'extraction' }), 'done'],
    ['done, the run over', workflow({ revision: 9, phase: 'idle' }), 'done'],
    ['failed', workflow({ revision: 9, phase: 'error', stage: 'extraction', error: 'Server unavailable' }), 'error'],
    ['cancelled', workflow({ revision: 9, phase: 'cancelled', stage: 'extraction' }), 'cancelled'],
    ['followed by the next stage', workflow({ revision: 9, mode: 'automatic', phase: 'working', jobID: 'job-8', stage: 'splitting' }), 'done'],
  ])('is settled from the snapshot read after the reconnect: %s', async (_name, wf, status) => {
    const b = installFake({ 'StoreService.GetSnapshot': () => snapshot({ workflow: wf }) });
    for (const m of ['FFmpegSetupService.GetSnapshot', 'AuthService.GetSession', 'UpdaterService.GetSnapshot']) b.handlers[m] = () => { throw new Error('skip'); };
    startEventBridge();
    b.emit('workflow:updated', { revision: 2, data: workflow({ revision: 2, mode: 'automatic', phase: 'working', jobID: 'job-7', stage: 'extraction' }) });
    b.emit('job:progress', progress);
    expect(get().job.status).toBe('running');
    expect(gatingReason(get(), 'home')).toBe('home.gating.busy');
    b.reconnect();
    await tick(5);
    expect(get().job).toMatchObject({ status, finishedStage: 'extraction', progress: null });
    if (status === 'error') expect(get().job.error).toBe('Server unavailable');
    if (!['working', 'presenting'].includes(wf.phase)) expect(gatingReason(get(), 'home')).toBeNull();
  });

  it('keeps a job that still runs as running', async () => {
    const b = installFake({
      'StoreService.GetSnapshot': () => snapshot({ workflow: workflow({ revision: 9, phase: 'working', jobID: 'job-7', stage: 'extraction' }) }),
    });
    startEventBridge();
    b.emit('workflow:updated', { revision: 2, data: workflow({ revision: 2, phase: 'working', jobID: 'job-7', stage: 'extraction' }) });
    b.emit('job:progress', progress);
    b.reconnect();
    await tick(5);
    expect(get().job.status).toBe('running');
  });
});

describe('language', () => {
  it('saves the choice, maps nn to Norwegian and sets the document language', () => {
    installFake();
    actions.setLocale('nn');
    expect(get().locale).toBe('nb');
    expect(localStorage.getItem('tavrel.locale')).toBe('nb');
    expect(document.documentElement.lang).toBe('nb');
    expect(i18n.t('app.cancel')).toBe('Avbryt');
    actions.setLocale('en');
  });
});
