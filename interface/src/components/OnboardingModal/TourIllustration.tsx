// The picture at the head of each tour step, drawn by the page itself: the providers around the
// application (those ready lit), a project folder holding its threads beside an optional branch,
// the three permission levels with Stop, a small window in the look being previewed, and the
// finished set-up. Decorative: the step's text says everything the picture shows.
import type { ReadinessState, StepId } from "../../features/onboarding/onboarding";

export interface IllustrationFacts {
  /** Each provider's readiness, in the tour's order. */
  providers: readonly ReadinessState[];
  /** The previewed theme's colours: background, surface, accent. */
  swatches: readonly string[];
  /** The previewed chat font's stack. */
  font?: string;
  ready: boolean;
}

export function TourIllustration({ step, facts }: { step: StepId; facts: IllustrationFacts }) {
  return (
    <svg className="onboarding-illustration" data-illustration={step} viewBox="0 0 320 120" role="presentation" aria-hidden="true" focusable="false">
      {step === "connect" ? <Connect providers={facts.providers} /> : null}
      {step === "projects" ? <Projects /> : null}
      {step === "direct" ? <Direct /> : null}
      {step === "personalize" ? <Personalize swatches={facts.swatches} font={facts.font} /> : null}
      {step === "ready" ? <Ready ready={facts.ready} /> : null}
    </svg>
  );
}

/** Five providers on an arc around the application; a ready one is joined by a lit line. */
function Connect({ providers }: { providers: readonly ReadinessState[] }) {
  const centre = { x: 160, y: 96 };
  return (
    <g>
      {providers.map((state, index) => {
        const angle = Math.PI * (0.1 + (0.8 * index) / Math.max(1, providers.length - 1));
        const x = centre.x - Math.cos(angle) * 120;
        const y = centre.y - Math.sin(angle) * 76;
        return (
          <g key={index} className={`ill-provider ill-${state}`} data-state={state}>
            <line className="ill-link" x1={centre.x} y1={centre.y} x2={x} y2={y} />
            <circle className="ill-node" cx={x} cy={y} r={13} />
            {state === "ready" ? <path className="ill-check" d={`M ${x - 5} ${y} l 4 4 l 7 -8`} /> : <circle className="ill-dot" cx={x} cy={y} r={3} />}
          </g>
        );
      })}
      <rect className="ill-app" x={centre.x - 22} y={centre.y - 18} width={44} height={30} rx={7} />
      <path className="ill-app-mark" d={`M ${centre.x - 9} ${centre.y - 8} h 18 l -18 12 h 18`} />
    </g>
  );
}

/** A project folder with its threads, and a branch line that is there only when wanted. */
function Projects() {
  return (
    <g>
      <path className="ill-folder" d="M 40 34 h 34 l 8 9 h 70 a 6 6 0 0 1 6 6 v 52 a 6 6 0 0 1 -6 6 h -106 a 6 6 0 0 1 -6 -6 v -61 a 6 6 0 0 1 6 -6 z" />
      {[0, 1, 2].map((row) => (
        <g key={row}>
          <rect className={row === 0 ? "ill-bubble ill-accent-fill" : "ill-bubble"} x={52} y={54 + row * 15} width={row === 1 ? 70 : 90} height={9} rx={4.5} />
        </g>
      ))}
      <g className="ill-branch">
        <line x1={206} y1={28} x2={206} y2={100} />
        <path d="M 206 52 C 206 66 246 60 246 76 V 100" />
        <circle cx={206} cy={28} r={6} />
        <circle cx={206} cy={100} r={6} />
        <circle className="ill-accent-fill" cx={246} cy={100} r={6} />
      </g>
      <text className="ill-caption" x={258} y={40}>
        optional
      </text>
    </g>
  );
}

/** Read only, Ask and Full access as three steps of one scale, and the Stop button. */
function Direct() {
  return (
    <g>
      {[0, 1, 2].map((level) => (
        <g key={level} className={`ill-level ill-level-${level}`}>
          <rect x={28 + level * 72} y={78 - level * 22} width={60} height={26 + level * 22} rx={6} />
        </g>
      ))}
      {/* An eye over Read only, a question over Ask, a bolt over Full access. */}
      <path className="ill-glyph" d="M 44 66 q 14 -12 28 0 q -14 12 -28 0 z" />
      <circle className="ill-glyph-fill" cx={58} cy={66} r={3.5} />
      <path className="ill-glyph" d="M 124 38 a 6 6 0 1 1 6 6 v 5" />
      <circle className="ill-glyph-fill" cx={130} cy={56} r={1.8} />
      <path className="ill-glyph ill-accent-stroke" d="M 206 12 l -9 16 h 8 l -5 14 l 12 -18 h -8 z" />
      <g className="ill-stop">
        <circle cx={278} cy={70} r={20} />
        <rect x={271} y={63} width={14} height={14} rx={2} />
      </g>
    </g>
  );
}

/** A small window in the colours of the look being previewed, with its slider and letters in its chat font. */
function Personalize({ swatches, font }: { swatches: readonly string[]; font?: string }) {
  const [background, surface, accent] = [swatches[0] ?? "#212226", swatches[1] ?? "#313237", swatches[2] ?? "#64ddf2"];
  return (
    <g>
      <rect className="ill-window" x={70} y={14} width={180} height={96} rx={8} style={{ fill: background }} />
      <rect x={70} y={14} width={52} height={96} rx={8} style={{ fill: surface }} />
      <rect x={132} y={28} width={104} height={12} rx={6} style={{ fill: surface }} />
      <rect x={132} y={46} width={80} height={12} rx={6} style={{ fill: accent, opacity: 0.85 }} />
      <rect x={82} y={30} width={28} height={6} rx={3} style={{ fill: accent }} />
      <rect x={82} y={42} width={22} height={6} rx={3} style={{ fill: background, opacity: 0.6 }} />
      <line x1={140} y1={90} x2={228} y2={90} style={{ stroke: surface, strokeWidth: 4, strokeLinecap: "round" }} />
      <line x1={140} y1={90} x2={190} y2={90} style={{ stroke: accent, strokeWidth: 4, strokeLinecap: "round" }} />
      <circle cx={190} cy={90} r={6} style={{ fill: accent }} />
      <text className="ill-letters" x={22} y={72} style={font ? { fontFamily: font } : undefined}>
        Aa
      </text>
      <text className="ill-letters" x={264} y={72} style={font ? { fontFamily: font } : undefined}>
        Aa
      </text>
    </g>
  );
}

/** The finished set-up: a check when a provider is ready, else a path still to walk. */
function Ready({ ready }: { ready: boolean }) {
  return (
    <g className={ready ? "ill-ready" : "ill-almost"} data-ready={ready ? "true" : "false"}>
      <path className="ill-road" d="M 40 100 C 100 100 110 60 160 60" />
      <circle className="ill-goal" cx={200} cy={60} r={34} />
      {ready ? <path className="ill-goal-mark" d="M 184 60 l 11 11 l 22 -24" /> : <path className="ill-goal-mark" d="M 200 42 v 22 M 200 74 v 2" />}
      {[[262, 28], [276, 52], [250, 92]].map(([x, y]) => (
        <path key={`${x}-${y}`} className="ill-spark" d={`M ${x} ${y - 6} v 12 M ${x - 6} ${y} h 12`} />
      ))}
    </g>
  );
}
