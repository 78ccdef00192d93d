import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { connectHostTransport, hostChannelAvailable } from './bridge/transport'
import { i18n } from './i18n'
import { createAppRouter } from './router'
import './styles/main.css'

// Inside the desktop host the bridge comes up in the background; commands issued before it
// is ready wait for it. In a plain browser there is no host and nothing is connected.
if (hostChannelAvailable()) {
  connectHostTransport().catch((error: unknown) => console.error('host bridge:', error))
}

createApp(App).use(createPinia()).use(createAppRouter()).use(i18n).mount('#app')
