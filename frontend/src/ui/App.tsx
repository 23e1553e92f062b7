import { type ReactNode, useEffect, useLayoutEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import type { TKey } from '../i18n';
import { BrowserRouter, Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { actions, get, useApp } from '../state/store';
import {
  type Screen, isBusy, isSignedIn, isStarting, landingRoute, reachable, toolsReady, toolsSettled,
  updatePromptShown, viewportInert,
} from '../state/derived';
import { call } from '../bridge/client';
import { cancelRunningJob, flushEdits, goHome } from '../state/ops';
import { log } from '../state/log';
import { BusyVeil, CrashFallback, LoadingScreen, Notices, TitleBar, UpdatePrompt, requestClose } from './common';
import { SetupScreen } from './Setup';
import { SelectScreen } from './select';
import { ExtractScreen } from './Extract';
import { SplitScreen } from './Split';
import { RenderScreen } from './Render';
import { TranslationHold } from './hold';

const stagePath: Record<string, string> = { extraction: '/extract', splitting: '/split', rendering: '/render' };
const seenJobs = new Set<string>();
const advancedJobs = new Set<string>();

export const prefersReducedMotion = () =>
  typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

export const acknowledgeDelayMs = () => (prefersReducedMotion() ? 0 : 670);

// Follows an automatic run from screen to screen and acknowledges each
// presented stage after a short look at its result.
function AutoPipeline() {
  const navigate = useNavigate();
  const location = useLocation();
  const wf = useApp((s) => s.workflow);
  const hasProject = useApp((s) => s.project !== null);

  useEffect(() => {
    if (!wf.automatic || !wf.stage || !wf.jobID || seenJobs.has(wf.jobID) || !hasProject) return;
    seenJobs.add(wf.jobID);
    const target = stagePath[wf.stage];
    if (target && location.pathname !== target) navigate(target, { replace: true });
  }, [wf.automatic, wf.stage, wf.jobID, hasProject, location.pathname, navigate]);

  useEffect(() => {
    if (wf.mode !== 'automatic' || wf.phase !== 'presenting' || !wf.jobID || advancedJobs.has(wf.jobID)) return undefined;
    // A held stage goes on only on the user's own answer (TranslationHold).
    if (wf.hold) return undefined;
    const { runID, jobID } = wf;
    const id = setTimeout(() => {
      advancedJobs.add(jobID);
      log.info('pipeline: advance', { run: runID, job: jobID });
      call('StoreService', 'AdvancePipeline', [runID, jobID]).catch((e) => actions.pushError(e));
    }, acknowledgeDelayMs());
    return () => clearTimeout(id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wf.mode, wf.phase, wf.runID, wf.jobID, wf.hold]);

  return null;
}

function RootRoute() {
  const { t } = useTranslation();
  const starting = useApp(isStarting);
  const landing = useApp(landingRoute);
  if (starting) return <LoadingScreen label={t('app.starting')} />;
  return <Navigate to={landing ?? '/start'} replace />;
}

const steps: { screen: Screen; reason: TKey | '' }[] = [
  { screen: 'select', reason: '' },
  { screen: 'extract', reason: 'nav.extractReason' },
  { screen: 'split', reason: 'nav.splitReason' },
  { screen: 'render', reason: 'nav.renderReason' },
];

function StepNav() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  // Narrow reads: the navigation re-renders when what it shows changes, not
  // on every edit.
  const blocked = useApp((s) => isBusy(s) || s.projectSwitching);
  const canReach: Record<Screen, boolean> = {
    select: true,
    extract: useApp((s) => reachable(s, 'extract')),
    split: useApp((s) => reachable(s, 'split')),
    render: useApp((s) => reachable(s, 'render')),
  };
  const go = async (path: string) => {
    if (isBusy(get()) || get().projectSwitching) return;
    try {
      await flushEdits();
    } catch {
      actions.pushNotice(t('nav.unsavedEdits'));
      return;
    }
    const s = get();
    if (!isBusy(s) && !s.projectSwitching && s.project) navigate(path);
  };
  return (
    <nav aria-label={t('nav.label')} className="window-no-drag flex items-center gap-1">
      {steps.map(({ screen, reason }, i) => {
        const path = `/${screen}`;
        const can = canReach[screen];
        const why = blocked ? t('nav.busyReason') : !can ? (reason ? t(reason) : '') : undefined;
        const current = pathname === path;
        return (
          <button
            key={screen}
            type="button"
            aria-current={current ? 'step' : undefined}
            disabled={blocked || !can}
            title={why}
            onClick={() => void go(path)}
            className={`rounded-md px-3 py-1.5 text-sm font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-40 ${
              current ? 'bg-neutral-700 text-white' : 'text-neutral-300 hover:bg-neutral-800'
            }`}
          >
            <span className="mr-1.5 text-xs text-neutral-400">{i + 1}</span>
            {t(`nav.${screen}`)}
          </button>
        );
      })}
    </nav>
  );
}

function Frame({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const busy = useApp(isBusy);
  const user = useApp((s) => s.session.session?.username ?? '');
  const inert = useApp(viewportInert);
  const homeBlocked = useApp((s) => s.projectSwitching || isBusy(s) || s.job.status === 'running' || s.selection.starting);
  const epoch = useApp((s) => s.projectUIEpoch);
  const scrollRef = useRef<HTMLDivElement>(null);
  const last = useRef<{ path: string; epoch: number } | null>(null);
  // The shown screen's offset as the user left it: by the time the effect
  // below is cleaned up the next screen is already in the page and the
  // element's own offset is cut to that screen's height.
  const top = useRef(0);

  // Restores the screen's scroll offset and focuses its heading; saves the
  // offset of the path being left unless the project state was cleared.
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return undefined;
    el.scrollTop = get().scrollPositions[pathname] ?? 0;
    top.current = el.scrollTop;
    el.querySelector<HTMLElement>('h1')?.focus({ preventScroll: true });
    last.current = { path: pathname, epoch: get().projectUIEpoch };
    return () => {
      const prev = last.current;
      if (prev && prev.epoch === get().projectUIEpoch) {
        const left = top.current;
        actions.patch((s) => ({ scrollPositions: { ...s.scrollPositions, [prev.path]: left } }));
      }
    };
  }, [pathname, epoch]);

  const home = async () => {
    try {
      const route = await goHome();
      if (route) navigate(route, { replace: true });
    } catch {
      /* noticed */
    }
  };

  return (
    <div className="flex h-full flex-col">
      <TitleBar>
        <div className="window-no-drag mx-4 flex items-center gap-3">
          <button type="button" className="pill" onClick={() => void home()} disabled={homeBlocked} title={t('home.close')}>
            {t('home.label')}
          </button>
          <StepNav />
        </div>
        <div className="flex-1" />
        <div className="window-no-drag mr-2 flex items-center gap-3">
          {busy ? (
            <button type="button" className="btn btn-danger" onClick={() => void cancelRunningJob()}>
              {t('app.cancel')}
            </button>
          ) : (
            user && <span className="max-w-[180px] truncate text-sm text-neutral-400" title={user}>{user}</span>
          )}
        </div>
      </TitleBar>
      <main
        ref={scrollRef}
        className="relative flex-1 overflow-y-auto"
        onScroll={(e) => {
          if (last.current?.path === pathname) top.current = e.currentTarget.scrollTop;
        }} {...(inert ? { inert: '' } : {})} aria-busy={inert}>
        <div className="mx-auto max-w-[1180px] px-6 py-6">{children}</div>
      </main>
      <BusyVeil />
      <TranslationHold />
    </div>
  );
}

function Guarded({ screen, children }: { screen: Screen | null; children: ReactNode }) {
  const { t } = useTranslation();
  const starting = useApp(isStarting);
  const ok = useApp((s) => isSignedIn(s) && toolsReady(s) && toolsSettled(s) && s.project !== null);
  const canReach = useApp((s) => (screen ? reachable(s, screen) : true));
  if (starting) return <LoadingScreen label={t('app.starting')} />;
  if (!ok) return <Navigate to="/start" replace />;
  if (!canReach) return <Navigate to="/select" replace />;
  return <Frame>{children}</Frame>;
}

declare global {
  interface Window {
    // Asked by the native window before it closes; true: the page takes
    // over (it may ask the user, then closes the window itself).
    tavrelCloseRequested?: () => boolean;
  }
}

function Shell() {
  const { t } = useTranslation();
  useEffect(() => {
    window.tavrelCloseRequested = () => {
      void requestClose();
      return true;
    };
    return () => {
      delete window.tavrelCloseRequested;
    };
  }, []);
  const modal = useApp((s) => updatePromptShown(s) || s.update.status === 'installing');
  return (
    <CrashFallback title={t('app.errorTitle')} retry={t('app.tryAgain')}>
      <div className="h-full" {...(modal ? { inert: '' } : {})}>
        <AutoPipeline />
        <Routes>
          <Route path="/" element={<RootRoute />} />
          <Route path="/start" element={<SetupScreen />} />
          <Route path="/login" element={<Navigate to="/start" replace />} />
          <Route path="/select" element={<Guarded screen={null}><SelectScreen /></Guarded>} />
          <Route path="/extract" element={<Guarded screen="extract"><ExtractScreen /></Guarded>} />
          <Route path="/split" element={<Guarded screen="split"><SplitScreen /></Guarded>} />
          <Route path="/render" element={<Guarded screen="render"><RenderScreen /></Guarded>} />
          <Route path="/done" element={<Guarded screen="render"><Navigate to="/render" replace /></Guarded>} />
          <Route path="*" element={<Navigate to="/" replace />} />
        </Routes>
        <Notices />
      </div>
      <UpdatePrompt />
    </CrashFallback>
  );
}

export function App() {
  return (
    <BrowserRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <Shell />
    </BrowserRouter>
  );
}

