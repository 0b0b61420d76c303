// Builders of the core's records and a mount that runs the page's start-up against fake-core.js.
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { afterEach, beforeEach, vi } from 'vitest'
import App from '../src/App.vue'
import { answer, resetCore } from './fake-core.js'

export const SIGNED_OUT = {
  authenticated: false,
  connectionPhase: 'SIGNED_OUT',
  clientInstanceId: 'tolv-client-5b1f6c1e-8a3e-4c55-9d57-0f5b8a4e2c11',
  service: { available: false, status: 'UNKNOWN' },
}

export function online(service = {}, extra = {}) {
  return {
    authenticated: true,
    maskedKey: 'sk-a****9f3c',
    sessionExpiresAt: 1893456000000,
    connectionPhase: 'ONLINE',
    service: {
      available: true,
      status: 'AVAILABLE',
      maxItemsPerClientRequest: 500,
      professionalParserAvailable: true,
      ...service,
    },
    clientInstanceId: SIGNED_OUT.clientInstanceId,
    ...extra,
  }
}

let serial = 0
export function job(fields = {}) {
  serial += 1
  const jobId = fields.jobId ?? `${String(serial).padStart(8, '0')}-1111-4222-8333-444455556666`
  return {
    jobId,
    requestId: `req-${jobId}`,
    status: 'RUNNING',
    totalCount: 3,
    completedCount: 1,
    successCount: 1,
    failedCount: 0,
    cancelledCount: 0,
    createdAt: '2026-12-16T02:00:00+00:00',
    updatedAt: '2026-12-16T02:00:00+00:00',
    items: [],
    ...fields,
  }
}

export function item(itemId, status, title) {
  return title === undefined ? { itemId, status } : { itemId, status, title }
}

export function ids(count, first = 100000) {
  return Array.from({ length: count }, (_, index) => String(first + index))
}

export function parsedOf(itemIds, rejected = [], duplicateCount = 0) {
  return { itemIds, rejected, duplicateCount }
}

// Lets every settled promise run its continuations and Vue re-render.
export async function settle() {
  for (let round = 0; round < 40; round += 1) await Promise.resolve()
  await nextTick()
}

export async function advance(ms) {
  await vi.advanceTimersByTimeAsync(ms)
  await settle()
}

// The pages mounted by the current test and not unmounted by it.
const mounted = new Set()

// For every test of the file: fake timers (the debounce, the poll, the update check), and after it
// every page it mounted unmounted, so that no timer or subscription outlives its test.
export function usePageTimers() {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
  })
  afterEach(() => {
    for (const wrapper of [...mounted]) wrapper.unmount()
    vi.useRealTimers()
  })
}

// Installs the start-up answers (each can be overridden) and mounts the page.
export async function mountApp(options = {}) {
  resetCore()
  answer('update_runtime', () => options.runtime ?? { currentVersion: '0.1.4', configured: true })
  answer('bootstrap', () => options.snapshot ?? SIGNED_OUT)
  answer('login_remembered', () => options.remembered ?? null)
  answer('list_jobs', () => options.jobs ?? [])
  answer('check_update', () => null)
  answer('refresh_job', ({ jobId }) => {
    throw `no refresh for ${jobId}`
  })
  for (const [command, handler] of Object.entries(options.answers ?? {})) answer(command, handler)
  const wrapper = mountPage()
  await settle()
  return wrapper
}

// Mounts the page as it is, with whatever the core answers already installed.
export function mountPage() {
  const wrapper = mount(App, { attachTo: document.body })
  mounted.add(wrapper)
  const unmount = wrapper.unmount.bind(wrapper)
  wrapper.unmount = () => {
    mounted.delete(wrapper)
    unmount()
  }
  return wrapper
}

// Types into the link field and lets the debounce fire.
export async function typeLinks(wrapper, text) {
  await wrapper.find('textarea').setValue(text)
  await advance(180)
}

export const text = (wrapper, selector) => wrapper.find(selector).text()
export const buttonByText = (wrapper, label) => wrapper.findAll('button').find((b) => b.text() === label)
