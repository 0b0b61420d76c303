// The busy lock: a user-started command keeps the controls it disables disabled for as long as it
// is in flight, whatever other action ends meanwhile, and a second click on them sends nothing.
import { describe, expect, test, vi } from 'vitest'
import { answer, callsOf } from './fake-core.js'
import { SIGNED_OUT, buttonByText, ids, job, mountApp, online, parsedOf, settle, typeLinks, usePageTimers } from './helpers.js'

vi.mock('../src/core.js', () => import('./fake-core.js'))

let wrapper
usePageTimers()

// A command answer that the test settles when it chooses.
function deferred() {
  let resolve
  let reject
  const promise = new Promise((ok, fail) => {
    resolve = ok
    reject = fail
  })
  return { promise, resolve, reject }
}

const queued = () => job({ status: 'QUEUED', queueState: 'WAITING', createdAt: '2026-12-16T05:00:00+00:00' })
const packaged = () => job({ status: 'COMPLETED', packageId: 'pkg-1', createdAt: '2026-12-16T04:00:00+00:00' })
const disabled = (button) => button.attributes('disabled') !== undefined
const showView = (index) => wrapper.findAll('.nav button')[index].trigger('click')
const showSubmit = () => showView(0)
const showHistory = () => showView(1)

// Opens the first history row's withdrawal dialog and confirms it.
async function startWithdrawal() {
  await wrapper.find('.history-actions .danger-ghost').trigger('click')
  await buttonByText(wrapper, '确认撤销排队').trigger('click')
}

// Each row starts one action whose command stays unanswered, names the controls that action keeps
// disabled, and tries to start it again; `view` is where those controls live.
const actions = [
  {
    name: 'submission',
    command: 'submit_job',
    view: 'submit',
    parsed: 3,
    start: () => wrapper.find('button.submit').trigger('click'),
    locked: () => [wrapper.find('button.submit')],
    again: () => wrapper.find('button.submit').trigger('click'),
  },
  {
    name: 'submission confirmed in the over-limit dialog',
    command: 'submit_job',
    view: 'submit',
    parsed: 530,
    start: async () => {
      await wrapper.find('button.submit').trigger('click')
      await buttonByText(wrapper, '确认剔除并提交').trigger('click')
    },
    locked: () => [wrapper.find('button.submit')],
    again: async () => {
      await wrapper.find('button.submit').trigger('click')
      // Whatever opened, its confirm button must not send either.
      await buttonByText(wrapper, '确认剔除并提交')?.trigger('click')
    },
  },
  {
    name: 'withdrawal, its dialog left open',
    command: 'cancel_queued_job',
    view: 'history',
    start: startWithdrawal,
    locked: () => [
      wrapper.find('.danger-dialog .ghost'),
      wrapper.find('.danger-dialog .danger-button'),
      wrapper.find('.history-actions .danger-ghost'),
    ],
    again: () => wrapper.find('.danger-dialog .danger-button').trigger('click'),
  },
  {
    name: 'withdrawal, its dialog closed by the backdrop',
    command: 'cancel_queued_job',
    view: 'history',
    start: async () => {
      await startWithdrawal()
      wrapper.find('.danger-dialog').element.parentElement.dispatchEvent(new MouseEvent('click'))
      await settle()
      expect(wrapper.find('.danger-dialog').exists()).toBe(false)
    },
    locked: () => [wrapper.find('.history-actions .danger-ghost')],
    again: async () => {
      await wrapper.find('.history-actions .danger-ghost').trigger('click')
      const confirm = wrapper.find('.danger-dialog .danger-button')
      if (confirm.exists()) await confirm.trigger('click')
    },
  },
  {
    name: 'history refresh',
    command: 'refresh_history',
    view: 'history',
    start: () => buttonByText(wrapper, '从云端刷新').trigger('click'),
    locked: () => [wrapper.find('.history .panel-title .ghost')],
    again: () => buttonByText(wrapper, '从云端刷新').trigger('click'),
  },
  {
    name: 'download from the submit view',
    command: 'download_package',
    view: 'submit',
    // The only job, so that the progress panel shows it and its download button.
    jobs: () => [packaged()],
    start: () => buttonByText(wrapper, '下载已校验 .tolv 包').trigger('click'),
    locked: () => [wrapper.find('.job-progress .download')],
    again: () => buttonByText(wrapper, '下载已校验 .tolv 包').trigger('click'),
  },
]

// What ends while the action waits: a download started from a history row (those buttons ignore
// `busy`), answered at once.
const interruptions = [
  ['fails at once', () => Promise.reject('加密包完整性校验失败，文件未保存')],
  ['succeeds at once', () => '/home/user/Downloads/Tolvaren/other.tolv'],
]

const cases = actions.flatMap((action) =>
  interruptions.map(([how, download]) => ({ ...action, how, download })),
)

describe('another action that ends leaves a waiting one locked', () => {
  test.each(cases)('$name, while a row download $how', async (row) => {
    const slow = deferred()
    const jobs = row.jobs ? row.jobs() : [queued(), packaged()]
    const rowJob = packaged()
    wrapper = await mountApp({
      snapshot: online(),
      jobs: [...jobs, { ...rowJob, createdAt: '2026-12-16T01:00:00+00:00' }],
      answers: { normalize_input: () => parsedOf(ids(row.parsed ?? 0)) },
    })
    if (row.parsed) await typeLinks(wrapper, 'links')
    const downloads = []
    answer(row.command, (args) => {
      if (row.command === 'download_package') downloads.push(args.jobId)
      return downloads.length > 1 ? row.download() : slow.promise
    })
    if (row.command !== 'download_package') answer('download_package', row.download)

    if (row.view === 'history') await showHistory()
    await row.start()
    await settle()
    expect(callsOf(row.command)).toHaveLength(1)
    for (const control of row.locked()) expect(disabled(control)).toBe(true)

    await showHistory()
    const rowDownloads = wrapper.findAll('.history-actions .download')
    await rowDownloads[rowDownloads.length - 1].trigger('click')
    await settle()
    expect(callsOf('download_package')).toHaveLength(row.command === 'download_package' ? 2 : 1)
    if (row.view === 'submit') await showSubmit()

    for (const control of row.locked()) expect(disabled(control)).toBe(true)
    await row.again()
    await settle()
    const sentAgain = callsOf(row.command).length - (row.command === 'download_package' ? 2 : 1)
    expect(sentAgain).toBe(0)

    // Its own answer releases the lock: the controls work again.
    slow.reject('服务请求失败，请稍后重试')
    await settle()
    for (const control of row.locked()) expect(disabled(control)).toBe(false)
  })
})

describe('start-up does not release a sign-in the user started', () => {
  test('a sign-in clicked before bootstrap answers stays locked after start-up ends', async () => {
    const boot = deferred()
    const signIn = deferred()
    wrapper = await mountApp({ answers: { bootstrap: () => boot.promise, login: () => signIn.promise } })
    await wrapper.find('#api-key').setValue('sk-test-key-0001')
    await wrapper.find('form.login-card').trigger('submit')
    await settle()
    expect(callsOf('login')).toHaveLength(1)

    // Start-up goes on: nobody signed in yet, no remembered Key, an empty list; then it ends.
    boot.resolve(SIGNED_OUT)
    await settle()
    expect(callsOf('list_jobs')).toHaveLength(1)

    const button = wrapper.find('.login-card button')
    expect(disabled(button)).toBe(true)
    expect(button.text()).toBe('正在验证…')
    await button.trigger('click')
    await settle()
    expect(callsOf('login')).toHaveLength(1)

    signIn.reject('Key 无效或已停用')
    await settle()
    expect(disabled(wrapper.find('.login-card button'))).toBe(false)
  })
})

describe('two row downloads', () => {
  test('the lock holds until the second one ends, each ending with its own message', async () => {
    const first = deferred()
    const second = deferred()
    const older = { ...packaged(), createdAt: '2026-12-16T01:00:00+00:00' }
    wrapper = await mountApp({ snapshot: online(), jobs: [queued(), packaged(), older] })
    const answers = [first, second]
    answer('download_package', () => answers[callsOf('download_package').length - 1].promise)
    await showHistory()
    const rowDownloads = wrapper.findAll('.history-actions .download')
    await rowDownloads[0].trigger('click')
    await rowDownloads[1].trigger('click')
    expect(callsOf('download_package')).toHaveLength(2)

    first.reject('加密包完整性校验失败，文件未保存')
    await settle()
    expect(wrapper.find('.toast span').text()).toBe('加密包完整性校验失败，文件未保存')
    expect(disabled(buttonByText(wrapper, '从云端刷新'))).toBe(true)
    expect(disabled(wrapper.find('.history-actions .danger-ghost'))).toBe(true)

    second.resolve('/home/user/Downloads/Tolvaren/second.tolv')
    await settle()
    // The toast keeps showing the first one's error over the second one's info, as for any error.
    expect(wrapper.vm.infoText).toBe('加密包已校验并保存：/home/user/Downloads/Tolvaren/second.tolv')
    expect(disabled(buttonByText(wrapper, '从云端刷新'))).toBe(false)
    expect(disabled(wrapper.find('.history-actions .danger-ghost'))).toBe(false)
  })
})
