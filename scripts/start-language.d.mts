export function startLanguageScript(supported: readonly string[], catalogs: Record<string, string>): string
