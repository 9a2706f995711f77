// The built-in skill documents, taken from web/skills at build time so the
// panel's copies are the service's own.
const files = import.meta.glob("../../web/skills/*/SKILL.md", { query: "?raw", import: "default", eager: true }) as Record<string, string>;

export const builtinSkills: Record<string, string> = Object.fromEntries(
  Object.entries(files).map(([path, text]) => [path.split("/").at(-2)!, text]),
);
