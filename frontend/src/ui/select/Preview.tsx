import { useTranslation } from 'react-i18next';
import type { ProjectData } from '../../model';
import { aspectRatio } from '../../state/project';
import { formatDuration } from '../../state/clock';
import { Spinner } from '../common';
import { PlacementTarget } from './PlacementTarget';
import { usePreview } from './usePreview';

// The composed frame of the shown project, with the banner and subtitle
// placement targets over it and the frame controls below; `disabled`
// (a run starting or working) stills the targets.
export function Preview({ project, disabled }: { project: ProjectData; disabled: boolean }) {
  const { t } = useTranslation();
  const { canvas, position, jump, image, updating, fallbackFont, bannerURL, scale, banner, subtitle } = usePreview(project);
  const sub = project.subtitle;

  return (
    <section aria-label={t('components.preview')} className="flex flex-col items-center gap-3">
      <div
        ref={canvas}
        className="relative max-w-full overflow-hidden rounded-lg border border-neutral-700 bg-black"
        style={
          aspectRatio(project.aspect) > 1
            ? { aspectRatio: String(aspectRatio(project.aspect)), width: '100%' }
            : { aspectRatio: String(aspectRatio(project.aspect)), height: 'min(calc(100vh - 330px), 620px)', minHeight: '260px' }
        }
      >
        {image ? (
          <img src={image} alt={t('select.previewCaption')} className="absolute inset-0 h-full w-full object-contain" />
        ) : (
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 p-6 text-center">
            {project.videoPath ? (
              <>
                <Spinner />
                <p className="font-medium text-neutral-200">{t('components.previewPreparing')}</p>
                <p className="text-sm text-neutral-400">{t('components.previewPreparingBody')}</p>
              </>
            ) : (
              <>
                <p className="font-medium text-neutral-200">{t('components.previewEmpty')}</p>
                <p className="text-sm text-neutral-400">{t('components.previewEmptyBody')}</p>
              </>
            )}
          </div>
        )}
        {updating && image && (
          <span className="absolute right-2 top-2 rounded bg-black/70 px-2 py-0.5 text-xs text-neutral-100" role="status">
            {t('components.previewUpdating')}
          </span>
        )}
        {project.videoPath && bannerURL && project.banner.imagePath && (
          <PlacementTarget
            label={t('select.banner.drag')}
            x={project.banner.xPct}
            y={project.banner.yPct}
            canvas={canvas}
            style={{ width: `${project.banner.widthPct}%` }}
            disabled={disabled}
            {...banner}
          >
            <img src={bannerURL} alt={t('select.banner.alt')} className="pointer-events-none w-full opacity-0" draggable={false} />
          </PlacementTarget>
        )}
        {project.videoPath && (
          <PlacementTarget
            label={t('select.subtitleOverlay.drag')}
            x={sub.xPct}
            y={sub.yPct}
            canvas={canvas}
            style={{ fontFamily: sub.fontFamily || 'Inter', fontSize: `${(sub.fontSizePx || 48) * scale}px`, whiteSpace: 'nowrap' }}
            disabled={disabled}
            {...subtitle}
          >
            <span className="pointer-events-none text-transparent">{t('components.previewSample')}</span>
          </PlacementTarget>
        )}
      </div>
      <p className="text-xs text-neutral-400">{t('select.previewCaption')}</p>
      {fallbackFont && <p className="text-xs text-amber-300">{t('components.fontFallback', { font: fallbackFont })}</p>}
      <div role="group" aria-label={t('components.frameControls')} className="flex items-center gap-1">
        {([
          [-5000, 'jumpBackLong', '«'],
          [-1000, 'jumpBackShort', '‹'],
        ] as const).map(([d, k, g]) => (
          <button key={k} type="button" className="btn btn-quiet px-2" aria-label={t(`components.${k}`)} title={t(`components.${k}`)}
            disabled={!project.videoPath} onClick={() => jump(d)}>
            {g}
          </button>
        ))}
        <span className="w-16 text-center text-sm tabular-nums text-neutral-200">{formatDuration(position)}</span>
        {([
          [1000, 'jumpForwardShort', '›'],
          [5000, 'jumpForwardLong', '»'],
        ] as const).map(([d, k, g]) => (
          <button key={k} type="button" className="btn btn-quiet px-2" aria-label={t(`components.${k}`)} title={t(`components.${k}`)}
            disabled={!project.videoPath} onClick={() => jump(d)}>
            {g}
          </button>
        ))}
      </div>
    </section>
  );
}
