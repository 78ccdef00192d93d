export function iconNamesIn(text: string): string[]
export function collectIconNames(dir: string): string[]
export function subsetIconFont(font: Uint8Array, names: string[]): Buffer
