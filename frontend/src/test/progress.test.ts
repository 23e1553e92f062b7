import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clipTiming, noteProgress, progressWords, resetProgress } from '../state/progress';
import { startEventBridge } from '../state/ops';
import { decodeClips } from '../model';
import { i18n } from '../i18n';
import { clip, installFake, workflow } from './fakeBridge';

beforeEach(() => {
  void i18n.changeLanguage('en');
  resetProgress();
});
afterEach(() => vi.useRealTimers());

const report = (over: Record<string, unknown>) => ({
  jobID: 'j1', runID: '', stage: 'extraction', pct: 0.45, clipPct: 0, message: 'transcribing', clipIndex: -1, ...over,
}) as Parameters<typeof noteProgress>[0];
const clips = decodeClips([0, 1, 2, 3].map((i) => clip(i)));

describe('progress in words', () => {
  it.each([
    // A 60-minute source with no earlier run: no count-down that runs out.
    ['no history: the wait so far, counting up', report({ waiting: true, stepMs: 250000 }), 'Waiting for the speech service… 4:10'],
    ['no history, cleaning', report({ message: 'cleaning script', pct: 0.85, waiting: true, stepMs: 12000 }), 'Waiting for the speech service… 0:12'],
    ['history: the step\'s own time and the time it has left', report({ pct: 0.75, stepMs: 120000, leftMs: 40000 }), 'Transcribing… 2:00 elapsed, about 40 s left'],
    ['a stalled wait past its estimate', report({ pct: 0.85, stepMs: 615000, waiting: true }), 'Waiting for the speech service… 10:15'],
    // An older core tells nothing of the time left: none is made up.
    ['no estimate from the core', report({}), 'Transcribing… 20 s elapsed'],
    ['a quick step without an estimate', report({ message: 'cleaning script', pct: 0.85 }), 'Cleaning up the script… 20 s elapsed'],
  ])('tells a waiting step: %s', (_n, p, text) => {
    noteProgress(p, clips, 0);
    expect(progressWords(p, 20000)).toBe(text);
  });

  it('says the wait in every language', () => {
    const p = report({ waiting: true, stepMs: 250000 });
    noteProgress(p, clips, 0);
    void i18n.changeLanguage('nb');
    expect(progressWords(p, 1000)).toBe('Venter på taletjenesten … 4:10');
    void i18n.changeLanguage('ru');
    expect(progressWords(p, 1000)).toBe('Ждём сервис распознавания речи… 4:10');
  });

  it.each([
    ['a render of every clip', report({ stage: 'rendering', message: 'rendering clip', clipIndex: 1, pct: 0.5 }), 'Rendering clip 2 of 4… 20 s elapsed, about 20 s left'],
    ['a step without an estimate', report({ stage: 'splitting', message: 'splitting into clips', pct: 0.2 }), 'Finding the clips… 20 s elapsed'],
    ['a step the page does not know by its stage', report({ message: 'warming up' }), 'Extracting your script… 20 s elapsed'],
    // The core's render of several clips at once reports a fraction and no step words.
    ['a render of several clips at once', report({ stage: 'rendering', message: '', clipIndex: 2, pct: 0.5 }), 'Rendering your clips… 20 s elapsed, about 20 s left'],
  ])('tells %s', (_n, p, text) => {
    noteProgress(p, clips, 0);
    expect(progressWords(p, 20000)).toBe(text);
  });

  it('gives a single clip render its own pace', () => {
    const p = report({ stage: 'rendering', message: 'rendering clip', clipIndex: 2, clipPct: 0.25 });
    noteProgress(p, clips, 0);
    expect(clipTiming(p, 5000)).toBe('5 s elapsed, about 15 s left');
    void i18n.changeLanguage('ru');
    expect(clipTiming(p, 5000)).toBe('прошло 5 с, осталось около 15 с');
  });
});

describe('desktop notification', () => {
  const setup = (hidden: boolean) => {
    vi.useFakeTimers({ now: 0 });
    const b = installFake({ 'SystemService.Notify': () => null });
    vi.spyOn(document, 'hasFocus').mockReturnValue(!hidden);
    startEventBridge();
    b.emit('workflow:updated', { revision: 2, data: workflow({ revision: 2, phase: 'working', jobID: 'j1', stage: 'rendering', mode: 'manual' }) });
    b.emit('job:progress', report({ stage: 'rendering', message: 'rendering clip', clipIndex: 0, pct: 0.1 }));
    return b;
  };

  it.each([
    ['a long job ends in the background', true, 30000, 1],
    ['a long job ends in front of the user', false, 30000, 0],
    ['a short job ends in the background', true, 3000, 0],
  ])('is sent when %s', (_n, hidden, took, sent) => {
    const b = setup(hidden);
    vi.setSystemTime(took);
    b.emit('job:done', { jobID: 'j1', runID: '', stage: 'rendering' });
    expect(b.called('SystemService.Notify')).toHaveLength(sent);
    if (sent) expect(b.called('SystemService.Notify')[0].args).toEqual(['Tavrel', 'Your clips are rendered.']);
  });

  it('tells of a failed job in words', () => {
    const b = setup(true);
    vi.setSystemTime(60000);
    b.emit('job:error', { jobID: 'j1', runID: '', stage: 'rendering', message: 'renderer: clip 0: ffmpeg: exit status 1' });
    expect(b.called('SystemService.Notify')[0].args).toEqual(['Tavrel', 'The work stopped: Clip 1 could not be rendered.']);
  });
});

describe('render counts', () => {
  const mixed = decodeClips([
    clip(0, { status: 'done', needsRender: false }),
    clip(1),
    clip(2, { status: 'done', needsRender: false }),
    clip(3),
  ]);
  it.each([
    ['an automatic run, which renders the clips that are not current', 'run-1', 3, 'Rendering clip 2 of 2…'],
    ['a render of all started by hand, which renders every clip', '', 3, 'Rendering clip 4 of 4…'],
  ])('counts %s', (_n, runID, index, step) => {
    const p = report({ runID, stage: 'rendering', message: 'rendering clip', clipIndex: index, pct: 0.01 });
    noteProgress(p, mixed, 0);
    expect(progressWords(p, 1000)).toBe(`${step} 1 s elapsed`);
  });
});
