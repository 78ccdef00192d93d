/**
 * The region table of the region selector: code, Simplified-Chinese name and English name, the
 * popular entries first; display names come from the platform's region names in the interface
 * language. Pure functions only, so the selector's order and search test without a store.
 */

export interface Country {
  code: string
  name: string
  nameEn: string
}

export interface CountryEntry extends Country {
  isDetected?: boolean
  isRecent?: boolean
  isPopular?: boolean
}

const TABLE: readonly (readonly [string, string, string])[] = [
  ['CN', '中国大陆', 'China'],
  ['HK', '香港', 'Hong Kong'],
  ['TW', '台湾', 'Taiwan'],
  ['US', '美国', 'United States'],
  ['JP', '日本', 'Japan'],
  ['SG', '新加坡', 'Singapore'],
  ['KR', '韩国', 'South Korea'],
  ['GB', '英国', 'United Kingdom'],
  ['DE', '德国', 'Germany'],
  ['FR', '法国', 'France'],
  ['CA', '加拿大', 'Canada'],
  ['AU', '澳大利亚', 'Australia'],
  ['MY', '马来西亚', 'Malaysia'],
  ['TH', '泰国', 'Thailand'],
  ['VN', '越南', 'Vietnam'],
  ['PH', '菲律宾', 'Philippines'],
  ['ID', '印度尼西亚', 'Indonesia'],
  ['IN', '印度', 'India'],
  ['PK', '巴基斯坦', 'Pakistan'],
  ['BD', '孟加拉国', 'Bangladesh'],
  ['MM', '缅甸', 'Myanmar'],
  ['KH', '柬埔寨', 'Cambodia'],
  ['LA', '老挝', 'Laos'],
  ['NP', '尼泊尔', 'Nepal'],
  ['LK', '斯里兰卡', 'Sri Lanka'],
  ['MN', '蒙古', 'Mongolia'],
  ['KZ', '哈萨克斯坦', 'Kazakhstan'],
  ['UZ', '乌兹别克斯坦', 'Uzbekistan'],
  ['MO', '中国澳门', 'Macau'],
  ['BN', '文莱', 'Brunei'],
  ['AE', '阿联酋', 'United Arab Emirates'],
  ['SA', '沙特阿拉伯', 'Saudi Arabia'],
  ['IL', '以色列', 'Israel'],
  ['TR', '土耳其', 'Turkey'],
  ['IR', '伊朗', 'Iran'],
  ['IQ', '伊拉克', 'Iraq'],
  ['QA', '卡塔尔', 'Qatar'],
  ['KW', '科威特', 'Kuwait'],
  ['BH', '巴林', 'Bahrain'],
  ['OM', '阿曼', 'Oman'],
  ['JO', '约旦', 'Jordan'],
  ['LB', '黎巴嫩', 'Lebanon'],
  ['NL', '荷兰', 'Netherlands'],
  ['IT', '意大利', 'Italy'],
  ['ES', '西班牙', 'Spain'],
  ['PT', '葡萄牙', 'Portugal'],
  ['CH', '瑞士', 'Switzerland'],
  ['AT', '奥地利', 'Austria'],
  ['BE', '比利时', 'Belgium'],
  ['SE', '瑞典', 'Sweden'],
  ['NO', '挪威', 'Norway'],
  ['DK', '丹麦', 'Denmark'],
  ['FI', '芬兰', 'Finland'],
  ['IE', '爱尔兰', 'Ireland'],
  ['PL', '波兰', 'Poland'],
  ['CZ', '捷克', 'Czech Republic'],
  ['HU', '匈牙利', 'Hungary'],
  ['RO', '罗马尼亚', 'Romania'],
  ['BG', '保加利亚', 'Bulgaria'],
  ['GR', '希腊', 'Greece'],
  ['UA', '乌克兰', 'Ukraine'],
  ['RU', '俄罗斯', 'Russia'],
  ['BY', '白俄罗斯', 'Belarus'],
  ['SK', '斯洛伐克', 'Slovakia'],
  ['SI', '斯洛文尼亚', 'Slovenia'],
  ['HR', '克罗地亚', 'Croatia'],
  ['RS', '塞尔维亚', 'Serbia'],
  ['LT', '立陶宛', 'Lithuania'],
  ['LV', '拉脱维亚', 'Latvia'],
  ['EE', '爱沙尼亚', 'Estonia'],
  ['LU', '卢森堡', 'Luxembourg'],
  ['IS', '冰岛', 'Iceland'],
  ['MT', '马耳他', 'Malta'],
  ['CY', '塞浦路斯', 'Cyprus'],
  ['MD', '摩尔多瓦', 'Moldova'],
  ['AL', '阿尔巴尼亚', 'Albania'],
  ['MK', '北马其顿', 'North Macedonia'],
  ['BA', '波黑', 'Bosnia and Herzegovina'],
  ['ME', '黑山', 'Montenegro'],
  ['MX', '墨西哥', 'Mexico'],
  ['BR', '巴西', 'Brazil'],
  ['AR', '阿根廷', 'Argentina'],
  ['CL', '智利', 'Chile'],
  ['CO', '哥伦比亚', 'Colombia'],
  ['PE', '秘鲁', 'Peru'],
  ['VE', '委内瑞拉', 'Venezuela'],
  ['EC', '厄瓜多尔', 'Ecuador'],
  ['UY', '乌拉圭', 'Uruguay'],
  ['PY', '巴拉圭', 'Paraguay'],
  ['BO', '玻利维亚', 'Bolivia'],
  ['PA', '巴拿马', 'Panama'],
  ['CR', '哥斯达黎加', 'Costa Rica'],
  ['CU', '古巴', 'Cuba'],
  ['DO', '多米尼加', 'Dominican Republic'],
  ['PR', '波多黎各', 'Puerto Rico'],
  ['JM', '牙买加', 'Jamaica'],
  ['GT', '危地马拉', 'Guatemala'],
  ['HN', '洪都拉斯', 'Honduras'],
  ['SV', '萨尔瓦多', 'El Salvador'],
  ['NI', '尼加拉瓜', 'Nicaragua'],
  ['ZA', '南非', 'South Africa'],
  ['EG', '埃及', 'Egypt'],
  ['NG', '尼日利亚', 'Nigeria'],
  ['KE', '肯尼亚', 'Kenya'],
  ['MA', '摩洛哥', 'Morocco'],
  ['GH', '加纳', 'Ghana'],
  ['TN', '突尼斯', 'Tunisia'],
  ['DZ', '阿尔及利亚', 'Algeria'],
  ['ET', '埃塞俄比亚', 'Ethiopia'],
  ['TZ', '坦桑尼亚', 'Tanzania'],
  ['UG', '乌干达', 'Uganda'],
  ['CI', '科特迪瓦', 'Ivory Coast'],
  ['CM', '喀麦隆', 'Cameroon'],
  ['SN', '塞内加尔', 'Senegal'],
  ['ZW', '津巴布韦', 'Zimbabwe'],
  ['NZ', '新西兰', 'New Zealand'],
  ['FJ', '斐济', 'Fiji'],
  ['PG', '巴布亚新几内亚', 'Papua New Guinea'],
  ['GU', '关岛', 'Guam'],
]

export const COUNTRIES: readonly Country[] = TABLE.map(([code, name, nameEn]) => ({ code, name, nameEn }))

export const POPULAR_COUNTRY_COUNT = 12
export const POPULAR_COUNTRIES: readonly Country[] = COUNTRIES.slice(0, POPULAR_COUNTRY_COUNT)

const BY_CODE = new Map(COUNTRIES.map((country) => [country.code, country]))

/** Latin initials of the characters that start Chinese region names, for searching by pinyin letter. */
const INITIALS: ReadonlyMap<string, string> = new Map(
  '中z 香x 台t 日r 韩h 新x 美m 英y 德d 法f 加j 澳a 马m 泰t 越y 菲f 印y 俄e 巴b 荷h 意y 西x 瑞r 挪n 丹d 芬f 波b 捷j 匈x 希x 乌w 土t 阿a 沙s 以y 伊y 卡k 科k 约y 墨m 智z 哥g 秘m 委w 古g 南n 埃a 尼n 肯k 摩m'.split(' ').map((pair) => [pair[0]!, pair[1]!]),
)

export function countryInitials(name: string): string {
  let out = ''
  for (const char of name) out += INITIALS.get(char) ?? char
  return out
}

export function findCountry(code: string | null | undefined): Country | undefined {
  return typeof code === 'string' ? BY_CODE.get(code.toUpperCase()) : undefined
}

export function countryFlagClass(code: string | null | undefined): string {
  return typeof code === 'string' && code !== '' ? `fi fi-${code.toLowerCase()}` : ''
}

const regionNames = new Map<string, Intl.DisplayNames>()
const collators = new Map<string, Intl.Collator>()

function regionNamesFor(locale: string): Intl.DisplayNames {
  let names = regionNames.get(locale)
  if (!names) {
    names = new Intl.DisplayNames([locale], { type: 'region' })
    regionNames.set(locale, names)
  }
  return names
}

function collatorFor(locale: string): Intl.Collator {
  let collator = collators.get(locale)
  if (!collator) {
    collator = new Intl.Collator(locale)
    collators.set(locale, collator)
  }
  return collator
}

/** The platform's name of the region in `locale`; the table's names when the platform refuses. */
export function countryDisplayName(code: string | null | undefined, locale = 'zh-CN'): string {
  if (!code) return ''
  const upper = code.toUpperCase()
  try {
    return regionNamesFor(locale).of(upper) ?? upper
  } catch {
    const entry = BY_CODE.get(upper)
    return entry?.name || entry?.nameEn || upper
  }
}

function byDisplayName(entries: Country[], locale: string): Country[] {
  const collator = collatorFor(locale)
  const named = entries.map((entry) => ({ entry, display: countryDisplayName(entry.code, locale) }))
  named.sort((a, b) => collator.compare(a.display, b.display))
  return named.map((item) => item.entry)
}

/** Detected region, then the manual one, then the popular entries, then the rest by display name. */
export function buildCountrySections(
  detectedCode: string | null | undefined,
  manualCode: string | null | undefined,
  locale = 'zh-CN',
): CountryEntry[] {
  const out: CountryEntry[] = []
  const listed = new Set<string>()
  const detected = findCountry(detectedCode)
  if (detected) {
    out.push({ ...detected, isDetected: true })
    listed.add(detected.code)
  }
  const manual = findCountry(manualCode)
  if (manual && !listed.has(manual.code)) {
    out.push({ ...manual, isRecent: true })
    listed.add(manual.code)
  }
  for (const country of POPULAR_COUNTRIES) {
    if (listed.has(country.code)) continue
    out.push({ ...country, isPopular: true })
    listed.add(country.code)
  }
  const rest = COUNTRIES.slice(POPULAR_COUNTRY_COUNT).filter((country) => !listed.has(country.code))
  for (const country of byDisplayName(rest, locale)) out.push({ ...country })
  return out
}

/** Entries matching the query: exact matches first, then prefix matches, then the rest. */
export function searchCountries(
  query: string | null | undefined,
  detectedCode: string | null | undefined,
  manualCode: string | null | undefined,
  locale = 'zh-CN',
): CountryEntry[] {
  const q = (query ?? '').trim().toLowerCase()
  if (q === '') return buildCountrySections(detectedCode, manualCode, locale)
  const collator = collatorFor(locale)
  const ranked: { entry: Country; display: string; rank: number }[] = []
  for (const entry of COUNTRIES) {
    const display = countryDisplayName(entry.code, locale)
    const names = [display.toLowerCase(), entry.nameEn.toLowerCase(), entry.code.toLowerCase()]
    const found =
      names.some((name) => name.includes(q)) ||
      entry.name.toLowerCase().includes(q) ||
      countryInitials(entry.name).toLowerCase().includes(q)
    if (!found) continue
    const rank = names.some((name) => name === q) ? 0 : names.some((name) => name.startsWith(q)) ? 1 : 2
    ranked.push({ entry, display, rank })
  }
  ranked.sort((a, b) => a.rank - b.rank || collator.compare(a.display, b.display))
  return ranked.map((item) => ({ ...item.entry }))
}
