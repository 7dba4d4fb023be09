// The panes this window brings itself; other modules register theirs the same way.
import { appUpdater, runtimeUpdates } from "../../../features/settings/updates";
import { refreshAccounts } from "../accounts";
import { registerSettingsPane } from "../registry";
import { GitHubPane } from "./GitHubPane";
import { InterfacePane } from "./InterfacePane";
import { MemoryPane } from "./MemoryPane";
import { ModelsPane } from "./ModelsPane";
import { PricingPane } from "./PricingPane";
import { ProjectsPane } from "./ProjectsPane";
import { PromptsPane } from "./PromptsPane";
import { RuntimePane } from "./RuntimePane";
import { SubagentsPane } from "./SubagentsPane";
import { SkillsPane } from "./SkillsPane";
import { ToolsPane } from "./ToolsPane";
import { UpdatesPane } from "./UpdatesPane";
import { UsagePane } from "./UsagePane";
import { VoicePane } from "./VoicePane";

let registered = false;

export function registerBuiltInPanes(): void {
  if (registered) return;
  registered = true;
  registerSettingsPane({ id: "models", view: ModelsPane, onEnter: () => void refreshAccounts() });
  registerSettingsPane({ id: "general", view: InterfacePane });
  registerSettingsPane({ id: "system", view: RuntimePane });
  registerSettingsPane({
    id: "updates",
    view: UpdatesPane,
    onEnter: () => {
      if (!appUpdater.busy) void appUpdater.check();
      void runtimeUpdates.check();
    },
  });
  registerSettingsPane({ id: "usage", view: UsagePane });
  registerSettingsPane({ id: "pricing", view: PricingPane });
  registerSettingsPane({ id: "projects", view: ProjectsPane });
  registerSettingsPane({ id: "github", view: GitHubPane });
  registerSettingsPane({ id: "tools", view: ToolsPane });
  registerSettingsPane({ id: "agents", view: SubagentsPane });
  registerSettingsPane({ id: "skills", view: SkillsPane });
  registerSettingsPane({ id: "prompts", view: PromptsPane });
  registerSettingsPane({ id: "memory", view: MemoryPane });
  registerSettingsPane({ id: "voice", view: VoicePane });
}
