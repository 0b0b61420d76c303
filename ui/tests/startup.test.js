// Start-up sequence, the event stream, the active-job poll and the toast.
import { describe, expect, test, vi } from 'vitest'
import { callsOf, commandNames, emit, failListen, listenerCount, resetCore } from './fake-core.js'
import { SIGNED_OUT, advance, job, mountApp, mountPage, online, settle, text, usePageTimers } from './helpers.js'

vi.mock('../src/core.js', () => import('./fake-core.js'))

let wrapper
usePageTimers()

describe('start-up', () => {
  test('without a remembered Key: login view, no message, silent update check 1.2 s later', async () => {
    wrapper = await mountApp({ remembered: null, jobs: [] })
    expect(commandNames()).toEqual(['update_runtime', 'bootstrap', 'login_remembered', 'list_jobs'])
    expect(wrapper.find('.login-layout').exists()).toBe(true)
    expect(wrapper.find('.toast').exists()).toBe(false)
    expect(text(wrapper, 'h1')).toBe('客户端登录')
    expect(wrapper.find('.login-card button').attributes('disabled')).toBeUndefined()

    await advance(1199)
    expect(callsOf('check_update')).toHaveLength(0)
    await advance(1)
    expect(callsOf('check_update')).toHaveLength(1)
    // Silent: finding nothing shows nothing.
    expect(wrapper.find('.toast').exists()).toBe(false)
  })

  test('with a remembered Key: signed in, the info message and the account jobs', async () => {
    const done = job({ status: 'COMPLETED', completedCount: 3, successCount: 3 })
    wrapper = await mountApp({ remembered: online(), jobs: [done] })
    expect(wrapper.find('.login-layout').exists()).toBe(false)
    expect(text(wrapper, '.toast span')).toBe('已使用 Windows 中保存的 Key 自动登录')
    expect(wrapper.find('.toast').classes()).not.toContain('error')
    expect(text(wrapper, '.key-chip')).toBe('KEY sk-a****9f3c')
    expect(text(wrapper, 'h1')).toBe('任务中心')
    expect(wrapper.findAll('.nav button')[1].text()).toContain('历史任务 1')
    // The newest job is finished, so the start-up refresh does not ask for it.
    expect(callsOf('refresh_job')).toHaveLength(0)
  })

  test('already signed in (page reload): no remembered sign-in is attempted', async () => {
    wrapper = await mountApp({ snapshot: online() })
    expect(commandNames()).toEqual(['update_runtime', 'bootstrap', 'list_jobs'])
    expect(wrapper.find('.status-strip').exists()).toBe(true)
  })

  test.each([
    ['update_runtime', { update_runtime: () => Promise.reject('更新运行时不可用') }, '更新运行时不可用'],
    ['bootstrap', { bootstrap: () => Promise.reject(new Error('核心未就绪')) }, '核心未就绪'],
    ['login_remembered', { login_remembered: () => Promise.reject('Key 无效或已停用') }, 'Key 无效或已停用'],
    ['list_jobs', { list_jobs: () => Promise.reject({ code: 7 }) }, '操作失败，请稍后重试'],
  ])('a failing %s shows the auto sign-in failure and schedules no update check', async (_, answers, shown) => {
    wrapper = await mountApp({ answers })
    expect(text(wrapper, '.toast span')).toBe('自动登录失败：' + shown)
    expect(wrapper.find('.toast').classes()).toContain('error')
    // The login button is usable again: busy ended.
    expect(wrapper.find('.login-card button').attributes('disabled')).toBeUndefined()
    await advance(5000)
    expect(callsOf('check_update')).toHaveLength(0)
  })

  test('the login button waits while the remembered sign-in is in flight', async () => {
    let release
    wrapper = await mountApp({ answers: { login_remembered: () => new Promise((r) => (release = r)) } })
    const button = wrapper.find('.login-card button')
    expect(button.text()).toBe('正在验证…')
    expect(button.attributes('disabled')).toBeDefined()
    release(null)
    await settle()
    expect(button.text()).toBe('验证并连接')
    expect(button.attributes('disabled')).toBeUndefined()
  })

  test('before bootstrap answers the sidebar reads offline and waiting', async () => {
    wrapper = await mountApp({ answers: { bootstrap: () => new Promise(() => {}) } })
    expect(text(wrapper, '.sidebar-foot strong')).toBe('已离线')
    expect(text(wrapper, '.sidebar-foot small')).toBe('等待初始化')
    expect(wrapper.find('.connection-dot').classes()).toEqual(['connection-dot', 'offline'])
    expect(wrapper.find('.login-layout').exists()).toBe(true)
  })

  test('no event subscription: nothing else starts', async () => {
    resetCore()
    failListen(new Error('no ipc'))
    wrapper = mountPage()
    await settle()
    await advance(10000)
    expect(commandNames()).toEqual([])
  })

  test('unmounting ends the subscription and the poll', async () => {
    const running = job({ status: 'RUNNING' })
    wrapper = await mountApp({ snapshot: online(), jobs: [running], answers: { refresh_job: () => running } })
    expect(listenerCount()).toBe(1)
    wrapper.unmount()
    wrapper = undefined
    expect(listenerCount()).toBe(0)
    const before = callsOf('refresh_job').length
    await advance(15000)
    expect(callsOf('refresh_job')).toHaveLength(before)
  })
})

describe('active-job refresh', () => {
  async function withJobs(jobs, snapshot = online()) {
    const refreshed = []
    wrapper = await mountApp({
      snapshot,
      jobs,
      answers: {
        refresh_job: ({ jobId }) => {
          refreshed.push(jobId)
          return jobs.find((entry) => entry.jobId === jobId)
        },
      },
    })
    return refreshed
  }

  test('every 5 s the first job in an active status is refreshed', async () => {
    const older = job({ status: 'QUEUED', createdAt: '2026-12-16T01:00:00+00:00' })
    const newest = job({ status: 'COMPLETED', createdAt: '2026-12-16T03:00:00+00:00' })
    const refreshed = await withJobs([newest, older])
    expect(refreshed).toEqual([older.jobId]) // start-up step
    await advance(4999)
    expect(refreshed).toHaveLength(1)
    await advance(1)
    expect(refreshed).toEqual([older.jobId, older.jobId])
  })

  test.each([
    ['a finished newest job and no active one', [job({ status: 'COMPLETED' })], online()],
    ['a status in lower case', [job({ status: 'queued' })], online()],
    ['a phase other than ONLINE', [job({ status: 'RUNNING' })], online({}, { connectionPhase: 'RECONNECTING' })],
  ])('nothing is polled with %s', async (_, jobs, snapshot) => {
    const refreshed = await withJobs(jobs, snapshot)
    await advance(15000)
    expect(refreshed).toEqual([])
  })

  test('a snapshot event going ONLINE refreshes at once; another phase does not', async () => {
    const running = job({ status: 'RUNNING' })
    const refreshed = await withJobs([running], online({}, { connectionPhase: 'CONNECTING' }))
    expect(refreshed).toEqual([])
    emit({ kind: 'snapshot', snapshot: online({}, { connectionPhase: 'RECONNECTING' }) })
    await settle()
    expect(refreshed).toEqual([])
    emit({ kind: 'snapshot', snapshot: online() })
    await settle()
    expect(refreshed).toEqual([running.jobId])
  })

  test('only one refresh is in flight at a time, and a failure is silent', async () => {
    const running = job({ status: 'RUNNING' })
    let pending = 0
    let fail
    wrapper = await mountApp({
      snapshot: online(),
      answers: {
        refresh_job: () => {
          pending += 1
          return new Promise((_, reject) => (fail = reject))
        },
      },
    })
    emit({ kind: 'job', job: running })
    emit({ kind: 'snapshot', snapshot: online() })
    await advance(15000)
    expect(pending).toBe(1)
    fail('网络错误')
    await settle()
    expect(wrapper.find('.toast').exists()).toBe(false)
    await advance(5000)
    expect(pending).toBe(2)
  })
})

describe('client-event', () => {
  test('a payload is handled by the members it carries, whatever its kind', async () => {
    wrapper = await mountApp({ snapshot: online() })
    const pushed = job({ status: 'COMPLETED' })
    emit({ kind: 'notice', snapshot: online({ available: false, reasonCode: 'QUEUE_FULL' }), job: pushed, message: '登录已过期，请重新登录' })
    await settle()
    expect(text(wrapper, '.service-state strong')).toBe('排队队列已满')
    expect(wrapper.findAll('.nav button')[1].text()).toBe('◷历史任务 1')
    expect(text(wrapper, '.toast span')).toBe('登录已过期，请重新登录')
    expect(wrapper.find('.toast').classes()).not.toContain('error')
  })

  test('the core signing out on its own keeps the jobs and the link field', async () => {
    const kept = job({ status: 'COMPLETED' })
    wrapper = await mountApp({
      snapshot: online(),
      jobs: [kept],
      answers: { normalize_input: () => ({ itemIds: ['123456'], rejected: [], duplicateCount: 0 }) },
    })
    await wrapper.find('textarea').setValue('123456')
    await advance(180)
    emit({ kind: 'notice', message: '登录已过期，请重新登录' })
    emit({ kind: 'snapshot', snapshot: { ...SIGNED_OUT } })
    await settle()
    expect(wrapper.find('.login-layout').exists()).toBe(true)
    expect(text(wrapper, '.toast span')).toBe('登录已过期，请重新登录')
    expect(wrapper.vm.jobList).toHaveLength(1)
    expect(wrapper.vm.inputText).toBe('123456')
    expect(wrapper.vm.parsed.itemIds).toEqual(['123456'])
  })
})

describe('toast', () => {
  test('an error hides the info, takes the error look, and closing clears both', async () => {
    wrapper = await mountApp({ remembered: online() })
    expect(text(wrapper, '.toast span')).toBe('已使用 Windows 中保存的 Key 自动登录')
    wrapper.vm.errorText = '服务请求失败，请稍后重试'
    await settle()
    expect(text(wrapper, '.toast span')).toBe('服务请求失败，请稍后重试')
    expect(wrapper.find('.toast').classes()).toContain('error')
    await wrapper.find('.toast button').trigger('click')
    expect(wrapper.find('.toast').exists()).toBe(false)
    expect(wrapper.vm.infoText).toBe('')
    expect(wrapper.vm.errorText).toBe('')
  })

  test('never hides by itself', async () => {
    wrapper = await mountApp({ remembered: online() })
    await advance(600000)
    expect(wrapper.find('.toast').exists()).toBe(true)
  })

  test('markup in a message from the core is shown as text', async () => {
    wrapper = await mountApp({ snapshot: online() })
    const hostile = '<img src=x onerror="window.__pwned=1"><b>粗体</b>'
    emit({ kind: 'notice', message: hostile })
    await settle()
    expect(wrapper.find('.toast span').text()).toBe(hostile)
    expect(wrapper.find('.toast img').exists()).toBe(false)
    expect(wrapper.find('.toast b').exists()).toBe(false)
  })
})
