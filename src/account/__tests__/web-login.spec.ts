import { describe, expect, it, vi } from 'vitest'
import { useUserStore } from '@/stores/user'
import { ok, type ServiceAnswer } from '@/test-support/fake-service'
import { usePageWorld } from '@/test-support/page-world'
import { openSignedIn } from '../web-login'

const LINK = 'https://svc.example/wl?t=9'

const world = usePageWorld(() => import('../web-login'))

const answering = (answer: ServiceAnswer) => world.service.on('POST /auth/web-login-token', answer)
const opened = () => world.host.argsOf('plugin:opener|open_url').map((args) => args.url)

describe('openSignedIn', () => {
  it('asks for a link to the page with the session and opens it, after the caller heard the link came', async () => {
    await useUserStore().restoreSession()
    answering(ok({ url: LINK }))
    const heard: unknown[][] = []
    await openSignedIn('/dashboard/rewards?tab=redeem', { beforeOpen: () => heard.push(opened()) })
    expect(world.service.requests.map((r) => [r.path, r.body])).toEqual([['/auth/web-login-token', { redirect_path: '/dashboard/rewards?tab=redeem' }]])
    expect(world.service.requests[0]!.headers.Authorization).toBe(`Bearer ${useUserStore().accessToken}`)
    expect(heard).toEqual([[]])
    expect(opened()).toEqual([LINK])
  })

  // Only `success: false` refuses; an answer that does not say it succeeded still carries its link.
  it('opens the link of an answer without a success flag', async () => {
    answering({ status: 200, body: { data: { url: LINK } } })
    await openSignedIn('/dashboard')
    expect(opened()).toEqual([LINK])
  })

  it.each([
    ['no link', { success: true, data: {} }, 'Failed to generate login link'],
    ['an empty link', { success: true, data: { url: '' } }, 'Failed to generate login link'],
    ['a link that is no text', { success: true, data: { url: 42 } }, 'Failed to generate login link'],
    ['no data, with the service\'s message', { success: true, message: 'web login is off' }, 'web login is off'],
    ['no link, with the service\'s error text', { success: true, data: {}, error: { message: 'try later' } }, 'try later'],
  ])('fails on an answer with %s, opening nothing', async (_name, body, text) => {
    answering({ status: 200, body })
    const beforeOpen = vi.fn()
    await expect(openSignedIn('/dashboard', { beforeOpen })).rejects.toThrow(text)
    expect(beforeOpen).not.toHaveBeenCalled()
    expect(opened()).toEqual([])
  })

  it('passes a refusal and a browser that cannot open on to the caller', async () => {
    answering({ status: 400, body: { success: false, error: { code: 'WEB_LOGIN_DISABLED', message: 'disabled here' } } })
    await expect(openSignedIn('/dashboard')).rejects.toMatchObject({ code: 'WEB_LOGIN_DISABLED' })
    expect(opened()).toEqual([])

    answering(ok({ url: LINK }))
    world.host.reject('plugin:opener|open_url', 'no browser')
    await expect(openSignedIn('/dashboard')).rejects.toThrow('no browser')
  })
})
