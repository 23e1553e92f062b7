// The generated contract with the core: its IDs are the core's hash of each
// name, its decoders fill what a partial payload leaves out as the core's
// own records would, and the call client hands back decoded results.
import { describe, expect, it } from 'vitest';
import { methodID } from '../bridge/fnv';
import { call } from '../bridge/client';
import {
  type MethodName, type ServiceName, decodeJobProgress, decodeStateSnapshot, eventDecoders, methodIDs,
} from '../generated/contract';
import * as services from '../generated/services';
import { installFake } from './fakeBridge';

describe('method IDs', () => {
  const all = (Object.keys(methodIDs) as ServiceName[]).flatMap((s) =>
    (Object.keys(methodIDs[s]) as MethodName<typeof s>[]).map((m) => [s, m, (methodIDs[s] as Record<string, number>)[m]] as const),
  );
  it('are the hash of each name, and the pinned ones hold', () => {
    expect(all.length).toBeGreaterThan(50);
    for (const [s, m, id] of all) expect([s, m, id]).toEqual([s, m, methodID(s, m)]);
    expect(methodIDs.StoreService.GetSnapshot).toBe(2125937888);
    expect(methodIDs.SystemService.MediaURL).toBe(4173939885);
  });
});

describe('generated decoders', () => {
  it('fill missing, null and mistyped fields with the core defaults', () => {
    expect(decodeJobProgress({ jobID: 'j', pct: 'x', stepMs: null })).toMatchObject({
      jobID: 'j', pct: 0, stepMs: 0, renderedClip: -1, waiting: false, stage: '',
    });
    // The core writes an empty list as null.
    const s = decodeStateSnapshot({ clips: null, script: { segments: null }, workflow: { draftScript: null } });
    expect([s.clips, s.script.segments, s.workflow.draftScript, s.keptFiles]).toEqual([[], [], null, []]);
    expect(decodeStateSnapshot({ workflow: { draftScript: { language: 'nb' } } }).workflow.draftScript?.language).toBe('nb');
  });

  it('decode each event payload by its topic', () => {
    expect(eventDecoders['clips:updated']({ revision: 3, data: null })).toEqual({ revision: 3, data: [] });
    expect(eventDecoders['job:done']({ stage: 'rendering' })).toEqual({ stage: 'rendering', jobID: '', runID: '' });
  });
});

describe('typed calls', () => {
  it('resolve with the decoded result, through call and the stubs alike', async () => {
    const b = installFake({
      'StoreService.GetClips': () => null,
      'StoreService.UpdateClipContent': () => null,
      'FFmpegSetupService.CanDownload': () => true,
    });
    expect(await call('StoreService', 'GetClips')).toEqual([]);
    expect(await services.FFmpegSetupService.CanDownload()).toBe(true);
    await services.StoreService.UpdateClipContent(2, { startMs: 1, endMs: 2, segments: [] });
    expect(b.called('StoreService.UpdateClipContent')).toEqual([
      { method: 'StoreService.UpdateClipContent', args: [2, { startMs: 1, endMs: 2, segments: [] }] },
    ]);
  });
});
