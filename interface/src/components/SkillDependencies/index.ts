export { MentionField } from "./MentionField";
export { SkillDependencyAnnouncer, SkillDependencyNotice, useSkillPreview } from "./SkillDependencies";
