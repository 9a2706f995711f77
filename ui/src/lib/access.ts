// Which install targets the access page ticks at first: those found on
// this machine; when none is, the first three skill targets or every MCP
// client.
export interface InstallTarget { id: string; name: string; env_detected?: boolean; installed?: boolean }

export function preselectTargets(targets: InstallTarget[], whenNone: "first3" | "all"): string[] {
  const found = targets.filter((t) => t.env_detected).map((t) => t.id);
  if (found.length) return found;
  return (whenNone === "first3" ? targets.slice(0, 3) : targets).map((t) => t.id);
}

// The skill install body: the panel's own copies of the chosen documents.
export function skillInstallBody(skillIds: string[], docs: Record<string, string>, targetIds: string[], customPaths: string[]) {
  const contents: Record<string, string> = {};
  for (const id of skillIds) if (docs[id] !== undefined) contents[id] = docs[id];
  return { skill_ids: skillIds, contents, target_ids: targetIds, custom_paths: customPaths.map((p) => p.trim()).filter(Boolean) };
}
