// Pure rules of the Select screen: defaults, problems, placement maths.
import { type MediaInfo, type ProjectData, defaultProject } from '../model';
import type { TKey } from '../i18n';
import type { UIState } from './store';

export const fontFamilies = ['Inter', 'Helvetica', 'Arial', 'Georgia', 'Menlo'];

export const shownProject = (s: UIState): ProjectData => s.projectDraft ?? s.project ?? defaultProject();

const lastSep = (p: string) => Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));

export function defaultOutputDir(videoPath: string, name: string): string {
  if (!videoPath) return '';
  const i = lastSep(videoPath);
  if (i < 0) return '';
  return `${videoPath.slice(0, i)}/${name.trim() || 'tavrel-project'}`;
}

export function fileName(path: string): string {
  return path.slice(lastSep(path) + 1);
}

export function fileStem(path: string): string {
  const base = fileName(path);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(0, dot) : base;
}

export const targetTimeMs = (sec: number) =>
  typeof sec === 'number' && Number.isFinite(sec) && sec > 0 ? Math.round(sec * 1000) : 0;

// Keys of the problems that block Start, in order. `media` is what the probe
// of the shown video found (null while unknown): a video without an audio
// stream has nothing to transcribe, and a file without a moving picture
// (sound only, cover art, a still image: the probe reports no size) has
// nothing to cut clips from.
export function projectProblems(p: ProjectData, media: MediaInfo | null = null): TKey[] {
  const out: TKey[] = [];
  if (!p.name.trim()) out.push('select.problems.name');
  if (!p.videoPath) out.push('select.problems.video');
  if (targetTimeMs(p.targetTimeSec) <= 0) out.push('select.problems.targetTime');
  if (!p.outputDir && !defaultOutputDir(p.videoPath, p.name)) out.push('select.problems.outputDir');
  if (p.videoPath && media && !(media.width > 0 && media.height > 0)) out.push('select.problems.noPicture');
  if (p.videoPath && media && !media.hasAudio) out.push('select.problems.noSound');
  return out;
}

// The project after choosing source `path` (name and folder filled in).
export function withSource(p: ProjectData, path: string): ProjectData {
  const name = p.name.trim() ? p.name : fileStem(path);
  const outputDir = p.outputDir ? p.outputDir : defaultOutputDir(path, name);
  return { ...p, videoPath: path, name, outputDir };
}

export function compositionWidth(aspect: { width: number; height: number }): number {
  const { width, height } = aspect;
  if (width > 0 && height > 0 && width > height) return Math.round((720 * width) / height);
  return 720;
}

export const aspectRatio = (aspect: { width: number; height: number }) =>
  aspect.width > 0 && aspect.height > 0 ? aspect.width / aspect.height : 9 / 16;

// The percentage after a drag of `delta` pixels over a canvas `size` wide.
export function draggedPct(old: number, delta: number, size: number): number {
  if (!(size > 0)) return old;
  const v = old + (delta / size) * 100;
  if (Number.isNaN(v)) return 50;
  return Math.min(100, Math.max(0, v));
}
