import { describe, expect, it } from 'vitest';
import { methodID } from '../bridge/fnv';
import { formatClock, formatDuration, parseClock } from '../state/clock';
import { defaultOutputDir, draggedPct, projectProblems, withSource, compositionWidth } from '../state/project';
import { defaultProject, decodeProject, decodeWorkflow } from '../model';
import { AnnouncedSets, fallbackCount, ownLanguageName, reasonKey, warningRange, warningSetID } from '../state/warnings';
import { versionedURL } from '../state/media';
import { describeError, languageName, stepKey, toolchainReasonText } from '../state/errors';
import { i18n } from '../i18n';

describe('method IDs', () => {
  it.each([
    ['StoreService', 'GetSnapshot', 2125937888],
    ['SystemService', 'MediaURL', 4173939885],
  ])('%s.%s is %d', (svc, m, id) => expect(methodID(svc, m)).toBe(id));
});

describe('clock texts', () => {
  it.each([
    [3723004, '01:02:03.004'],
    [0, '00:00:00.000'],
    [-5, '00:00:00.000'],
    [1.6, '00:00:00.002'],
    [100 * 3600000, '100:00:00.000'],
  ])('formatClock(%d) = %s', (ms, text) => expect(formatClock(ms)).toBe(text));

  it.each([
    ['90', 90000],
    ['1:30.5', 90500],
    ['75:00', 4500000],
    [' 01:02:03.004 ', 3723004],
    ['0.001', 1],
    ['2:00:00', 7200000],
  ])('parseClock(%s) = %d', (text, ms) => expect(parseClock(text)).toBe(ms));

  it.each([
    ['1:60', 'Minutes and seconds must be below 60.'],
    ['1:60:00', 'Minutes and seconds must be below 60.'],
    ['1.2345', 'Use HH:MM:SS.mmm or seconds.'],
    ['1.5:00', 'Use HH:MM:SS.mmm or seconds.'],
    ['', 'Use HH:MM:SS.mmm or seconds.'],
    ['1:2:3:4', 'Use HH:MM:SS.mmm or seconds.'],
    ['-1', 'Use HH:MM:SS.mmm or seconds.'],
    ['1e3', 'Use HH:MM:SS.mmm or seconds.'],
    ['12.', 'Use HH:MM:SS.mmm or seconds.'],
  ])('parseClock(%s) fails with %s', (text, msg) => expect(() => parseClock(text)).toThrow(msg));

  it.each([
    [59999, '0:59'],
    [0, '0:00'],
    [-1, '0:00'],
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
    [61000, '1:01'],
    [3600000 + 62000, '1:01:02'],
    [125 * 60000, '2:05:00'],
  ])('formatDuration(%d) = %s', (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe('project rules', () => {
  it('names a blank project after the video and puts the output beside it', () => {
    const p = withSource({ ...defaultProject(), outputDir: '' }, '/home/u/Videos/My talk.final.mp4');
    expect(p.name).toBe('My talk.final');
    expect(p.outputDir).toBe('/home/u/Videos/My talk.final');
  });

  it('keeps a name and an output folder that are set', () => {
    const p = withSource({ ...defaultProject(), name: 'Keep', outputDir: '/out' }, 'C:\\v\\a.mp4');
    expect([p.name, p.outputDir]).toEqual(['Keep', '/out']);
  });

  it.each([
    ['', 'n', ''],
    ['video.mp4', 'n', ''],
    ['/a/b.mp4', '  ', '/a/tavrel-project'],
    ['C:\\v\\b.mp4', ' Name ', 'C:\\v/Name'],
  ])('defaultOutputDir(%j, %j) = %j', (v, n, out) => expect(defaultOutputDir(v, n)).toBe(out));

  it('lists problems in order and treats 0.4 ms as no length', () => {
    const p = { ...defaultProject(), targetTimeSec: 0.0004 };
    expect(projectProblems(p)).toEqual([
      'select.problems.name', 'select.problems.video', 'select.problems.targetTime', 'select.problems.outputDir',
    ]);
    expect(projectProblems({ ...p, name: 'x', videoPath: '/a/b.mp4', targetTimeSec: 0.0005 })).toEqual([]);
    expect(projectProblems({ ...p, name: 'x', videoPath: '/a/b.mp4', targetTimeSec: Number.NaN })).toEqual([
      'select.problems.targetTime',
    ]);
    const ok = { ...p, name: 'x', videoPath: '/a/b.mp4', targetTimeSec: 30 };
    const media = { durationMs: 5000, width: 320, height: 240, fps: 25, hasAudio: false };
    expect(projectProblems(ok, media)).toEqual(['select.problems.noSound']);
    expect(projectProblems(ok, { ...media, hasAudio: true })).toEqual([]);
    expect(projectProblems(ok, null)).toEqual([]); // not probed yet
    // Sound only, cover art or a still image: the probe reports no picture size.
    const noPicture = { ...media, width: 0, height: 0, hasAudio: true };
    expect(projectProblems(ok, noPicture)).toEqual(['select.problems.noPicture']);
    expect(projectProblems(ok, { ...noPicture, hasAudio: false })).toEqual(['select.problems.noPicture', 'select.problems.noSound']);
  });

  it('moves a placement by the drag share of the canvas, limited and safe', () => {
    expect(draggedPct(50, 50, 200)).toBe(75);
    expect(draggedPct(90, 500, 200)).toBe(100);
    expect(draggedPct(10, -500, 200)).toBe(0);
    expect(draggedPct(30, 10, 0)).toBe(30);
    expect(draggedPct(Number.NaN, 10, 100)).toBe(50);
  });

  it('uses 720 px compositions for portrait and scales landscape ones', () => {
    expect(compositionWidth({ width: 9, height: 16 })).toBe(720);
    expect(compositionWidth({ width: 1, height: 1 })).toBe(720);
    expect(compositionWidth({ width: 16, height: 9 })).toBe(1280);
  });

  it('decodes missing fields as zero values', () => {
    expect(decodeProject({ name: 'a' }).banner).toEqual({ imagePath: '', widthPct: 0, xPct: 0, yPct: 0, anchor: '', marginPx: 0 });
    const w = decodeWorkflow({ draftScript: null, extraction: null });
    expect([w.draftScript, w.extraction.reached, w.mode]).toEqual([null, false, '']);
  });
});

describe('script warnings', () => {
  const script = {
    language: 'en', cleaned: true, warnings: [],
    segments: [0, 1, 2].map((i) => ({ id: `s${i}`, startMs: i * 60000, endMs: i * 60000 + 5000, text: 't' })),
  };
  const w = (startIndex: number, endIndex: number) => ({
    code: 'translation_fallback', reason: 'x', targetLanguage: 'de', startIndex, endIndex, attempts: 3,
  });

  it('shows a range past the last segment on the last segment', () => {
    expect(warningRange(w(7, 9), script)).toEqual({ start: 3, end: 3, from: '2:00', to: '2:05' });
  });

  it('numbers cues from one and spans the covered times', () => {
    expect(warningRange(w(0, 2), script)).toEqual({ start: 1, end: 2, from: '0:00', to: '1:05' });
  });

  it('falls back to the attempts text for an unknown reason', () => {
    expect(reasonKey('weird')).toBe('extract.warnings.reason_attempts_exhausted');
    expect(reasonKey('provider_failure')).toBe('extract.warnings.reason_provider_failure');
  });

  it('announces each warning set once and forgets the oldest after 50', () => {
    const mem = new AnnouncedSets(50);
    const id = (i: number) => warningSetID([w(i, i + 1)]);
    expect(mem.remember(id(0))).toBe(true);
    expect(mem.remember(id(0))).toBe(false);
    for (let i = 1; i <= 50; i++) expect(mem.remember(id(i))).toBe(true);
    expect(mem.size).toBe(50);
    expect(mem.remember(id(50))).toBe(false);
    expect(mem.remember(id(0))).toBe(true);
  });
});

describe('clip URLs', () => {
  it.each([
    ['/media/export/a.mp4', 0, '/media/export/a.mp4'],
    ['/media/export/a.mp4', 3, '/media/export/a.mp4?v=3'],
    ['/media/export/a.mp4?x=1', 4, '/media/export/a.mp4?x=1&v=4'],
    ['', 2, ''],
  ])('%s at version %d', (u, v, out) => expect(versionedURL(u, v)).toBe(out));
});

describe('error texts', () => {
  it.each([
    // service texts, also at the end of a wrapped message
    ['Server unavailable', 'en', 'Server unavailable', ''],
    ['store: transcribing: Server unavailable', 'ru', 'Сервер недоступен', 'store: transcribing: Server unavailable'],
    ['store: cleaning script: Processing timed out', 'nb', 'Behandlingen tok for lang tid', 'store: cleaning script: Processing timed out'],
    // core words, 1-based clip numbers
    ['store: subtitle has invalid text or source times', 'en', 'Each subtitle needs text, and its start must come before its end.', 'store: subtitle has invalid text or source times'],
    ['store: select project.json to open a project', 'nb', 'Velg project.json-filen til prosjektet du vil åpne.', 'store: select project.json to open a project'],
    ['renderer: clip 0: context canceled', 'en', 'Rendering clip 1 was cancelled.', 'renderer: clip 0: context canceled'],
    ['renderer: clip 2: ffmpeg: exit status 1: broken pipe', 'ru', 'Не удалось выполнить рендер клипа 3.', 'renderer: clip 2: ffmpeg: exit status 1: broken pipe'],
    ['store: no speech found in the selected video', 'ru', 'В этом видео не найдено речи.', 'store: no speech found in the selected video'],
    ['store: transcribing: speech: exchange failed', 'en', 'Transcription failed.', 'store: transcribing: speech: exchange failed'],
    ['exit status 3', 'en', 'A program on this computer failed.', 'exit status 3'],
    // the page's own clock texts, and anything unknown
    ['Minutes and seconds must be below 60.', 'nb', 'Minutter og sekunder må være under 60.', 'Minutes and seconds must be below 60.'],
    ['something odd happened', 'en', 'The operation failed.', 'something odd happened'],
  ])('%j in %s reads %j', (raw, lang, text, details) => {
    void i18n.changeLanguage(lang);
    expect(describeError(new Error(raw))).toMatchObject({ text, details });
    void i18n.changeLanguage('en');
  });

  it.each([
    ['nb', 'norsk bokmål'], ['ru', 'русский'], ['de', 'Deutsch'], ['ja', '日本語'], ['zh', '中文'], ['ar', 'العربية'],
    ['zz-not-a-code!', 'zz-not-a-code!'], ['unknown', ''], ['und', ''], ['', ''],
  ])('names %j in its own words: %j', (code, name) => {
    expect(ownLanguageName(code)).toBe(name);
  });

  it('counts the lines a translation fallback covers, once each and within the script', () => {
    const w = (startIndex: number, endIndex: number, code = 'translation_fallback') =>
      ({ code, reason: 'provider_failure', targetLanguage: 'nb', startIndex, endIndex, attempts: 1 });
    const script = (warnings: ReturnType<typeof w>[]) => ({
      segments: [0, 1, 2, 3].map((i) => ({ id: `${i}`, startMs: i, endMs: i + 1, text: '' })), language: '', cleaned: true, warnings,
    });
    expect(fallbackCount(script([]))).toBe(0);
    expect(fallbackCount(script([w(0, 4)]))).toBe(4);
    expect(fallbackCount(script([w(0, 2), w(1, 3)]))).toBe(3);
    expect(fallbackCount(script([w(2, 9), w(-3, 1)]))).toBe(3);
    expect(fallbackCount(script([w(0, 4, 'other')]))).toBe(0);
  });

  it('names steps and languages in the page language', () => {
    expect(stepKey('transcribing')).toBe('components.steps.transcribing');
    expect(stepKey('something new')).toBeNull();
    expect(languageName('en', 'en')).toBe('English');
    expect(languageName('en', 'nb')).toBe('Engelsk');
    expect(languageName('de', 'ru')).toBe('Немецкий');
    expect(languageName('zz-not-a-code!', 'en')).toBe('zz-not-a-code!');
    // The service's placeholder for a language it cannot name is never shown.
    expect(languageName('unknown', 'en')).toBe('');
    expect(languageName('und', 'ru')).toBe('');
    expect(toolchainReasonText('not found')).toBe('FFmpeg was not found on this computer.');
    expect(toolchainReasonText('ffmpeg: exec format error')).toBe('The FFmpeg found on this computer cannot be used.');
  });
});
