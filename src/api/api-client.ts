/**
 * The service client as its callers see it: the client and its single instance, the request
 * namespaces and the web origin. The client lives in `http-client.ts` and the namespaces in
 * `endpoints.ts`, which builds on the client; this module only joins them, so neither imports it.
 */
export * from './http-client'
export { authApi, clientApi, deviceApi, userApi } from './endpoints'
