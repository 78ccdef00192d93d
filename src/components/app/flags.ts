/**
 * Flag images for the country codes the node list and the region list can show (the continent
 * table and the region table); only these are bundled. Other codes have no flag.
 */
const FLAG_FILES = import.meta.glob<string>(
  '/node_modules/flag-icons/flags/4x3/{ae,al,am,ar,at,au,az,ba,bd,be,bg,bh,bn,bo,br,by,ca,ch,ci,cl,cm,cn,co,cr,cu,cy,cz,de,dk,do,dz,ec,ee,eg,es,et,fi,fj,fr,gb,ge,gh,gr,gt,gu,hk,hn,hr,hu,id,ie,il,in,iq,ir,is,it,jm,jo,jp,ke,kh,kr,kw,kz,la,lb,lk,lt,lu,lv,ma,md,me,mk,mm,mn,mo,mt,mu,mx,my,nc,ng,ni,nl,no,np,nz,om,pa,pe,pg,ph,pk,pl,pr,pt,py,qa,ro,rs,ru,sa,sc,se,sg,si,sk,sn,sv,th,tn,tr,tw,tz,ua,ug,us,uy,uz,ve,vn,za,zw}.svg',
  { eager: true, query: '?url', import: 'default' },
)

const FLAGS: ReadonlyMap<string, string> = new Map(
  Object.entries(FLAG_FILES).map(([file, url]) => [file.replace(/^.*\/([a-z]{2})\.svg$/, '$1'), url]),
)

/** The image URL of a country's flag (code in any case), or null. */
export function flagUrl(code: string | null | undefined): string | null {
  return typeof code === 'string' ? (FLAGS.get(code.toLowerCase()) ?? null) : null
}
