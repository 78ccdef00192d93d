import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeHost, FakeStoreFiles } from '@/test-support/fake-host'
import { loadStore, onCloseRequested, openUrl, CLOSE_REQUESTED_EVENT } from '../plugins'
import { setTransport } from '../transport'

let host: FakeHost

beforeEach(() => {
  host = new FakeHost()
  setTransport(host)
})

afterEach(() => {
  setTransport(null)
})

describe('store handle', () => {
  it('addresses one loaded file by its resource id and tells absent keys from null values', async () => {
    const files = new FakeStoreFiles().install(host)
    const store = await loadStore('auth.bin')
    await store.set('access_token', 'tok')
    await store.set('cleared', null)

    expect(await store.get('access_token')).toBe('tok')
    expect(await store.get('cleared')).toBeNull()
    expect(await store.get('missing')).toBeUndefined()
    expect(await store.delete('access_token')).toBe(true)
    expect(await store.delete('access_token')).toBe(false)
    await store.save()

    expect(files.saved.get('auth.bin')).toEqual({ cleared: null })
    expect(host.argsOf('plugin:store|set')[0]).toEqual({ rid: store.rid, key: 'access_token', value: 'tok' })
  })

  it('passes the host refusal on', async () => {
    host.reject('plugin:store|load', 'permission denied')
    await expect(loadStore('auth.bin')).rejects.toBe('permission denied')
  })
})

describe('opener', () => {
  it('sends `with` only when a program is named', async () => {
    host.answer('plugin:opener|open_url', null)
    await openUrl('https://quorvane.com/terms')
    await openUrl('https://quorvane.com', 'firefox')
    expect(host.argsOf('plugin:opener|open_url')).toEqual([
      { url: 'https://quorvane.com/terms' },
      { url: 'https://quorvane.com', with: 'firefox' },
    ])
  })
})

describe('onCloseRequested', () => {
  it.each([
    ['a handler that prevents keeps the window', true, []],
    ['a handler that does not prevent destroys it', false, ['plugin:window|destroy']],
  ])('%s', async (_label, prevent, expected) => {
    host.answer('plugin:window|destroy', null)
    const seen: string[] = []
    await onCloseRequested(async (request) => {
      await Promise.resolve()
      seen.push('asked')
      if (prevent) request.preventDefault()
    })
    host.emit(CLOSE_REQUESTED_EVENT, null)
    await vi.waitFor(() => expect(seen).toEqual(['asked']))
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(host.commands('plugin:window|destroy')).toEqual(expected)
  })
})
