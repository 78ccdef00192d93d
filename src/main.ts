import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { setApiSession } from './api/session'
import { registerFeatures } from './stores/features'
import { userStoreSession } from './stores/user'
import { lazyAnnouncementsFeature } from './app/lazy-announcements'
import { startHostTransport } from './bridge/transport'
import { i18n, startLocaleReady } from './i18n'
import { createAppRouter } from './router'
import './styles/main.css'
// The flag-icons classes (`fi fi-<code>`), for the flags of the region table only.
import 'virtual:flag-icons.css'

// Inside the desktop host the bridge comes up in the background; commands issued before it
// is ready wait for it. In a plain browser there is no host and every command fails.
startHostTransport()
// Requests carry the session store's tokens; the API client itself knows no store.
setApiSession(userStoreSession)

registerFeatures({
  servers: () => import('./stores/client-config').then((module) => module.serversFeature()),
  announcements: lazyAnnouncementsFeature(() => import('./stores/announcement').then((module) => module.announcementsFeature())),
  tunnel: () => import('./connection/session'),
})

// Mounted once the start language's catalog is here, so the first paint is already in it.
void startLocaleReady.then(() => createApp(App).use(createPinia()).use(createAppRouter()).use(i18n).mount('#app'))
