/**
 * The entry page's head start for the start language's catalog. English is in the bundle; any
 * other start language's catalog is a chunk the page imports before its first render, which it
 * would only ask for once the entry script has run. This script, inlined into the entry page,
 * picks the language the page will start in and asks for that chunk at once, beside the
 * framework's. It picks as the page does (`initialLocale` in src/i18n/locale.ts; a test holds the
 * two together), and a wrong pick only costs the head start: the page still decides.
 *
 * @param {readonly string[]} supported every language the page offers
 * @param {Record<string, string>} catalogs language code → its catalog chunk's path
 * @returns {string} the script's source
 */
export function startLanguageScript(supported, catalogs) {
  return `(function () {
  var supported = ${JSON.stringify(supported)};
  var catalogs = ${JSON.stringify(catalogs)};
  function systemLanguage() {
    var tags = (navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || '']).filter(Boolean);
    for (var i = 0; i < tags.length; i++) {
      if (supported.indexOf(tags[i]) >= 0) return tags[i];
      var base = tags[i].split('-')[0].toLowerCase();
      if (base === 'zh') return /tw|hk|mo|hant/.test(tags[i].toLowerCase()) ? 'zh-TW' : 'zh-CN';
      if (supported.indexOf(base) >= 0) return base;
    }
    return 'en';
  }
  var code;
  try {
    var stored = JSON.parse(localStorage.getItem('app_settings') || 'null');
    if (stored !== null && typeof stored === 'object' && stored.languageMode !== 'system' &&
        typeof stored.language === 'string' && stored.language !== '') code = stored.language;
  } catch (e) {}
  if (code === undefined) code = systemLanguage();
  if (!Object.prototype.hasOwnProperty.call(catalogs, code)) return;
  var link = document.createElement('link');
  link.rel = 'modulepreload';
  link.href = catalogs[code];
  document.head.appendChild(link);
})();`
}
