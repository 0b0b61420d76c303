// Jobs on the page: the list order, the progress panel, the history view, queue withdrawal,
// package download and copying the links of failed items.
import { toRaw } from 'vue'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { answer, callsOf, emit } from './fake-core.js'
import { buttonByText, item, job, mountApp, online, settle, text, usePageTimers } from './helpers.js'

vi.mock('../src/core.js', () => import('./fake-core.js'))

let wrapper
usePageTimers()

const signedIn = (jobs = [], answers = {}) => mountApp({ snapshot: online(), jobs, answers })
const showHistory = () => wrapper.findAll('.nav button')[1].trigger('click')
const createdOrder = () => wrapper.vm.jobList.map((entry) => entry.createdAt)

describe('upsertJob', () => {
  test('keeps the list newest first whatever order the jobs arrive in', async () => {
    wrapper = await signedIn()
    for (const createdAt of ['2026-12-16T02:00:00+00:00', '2026-12-16T04:00:00+00:00', '2026-12-16T03:00:00+00:00']) {
      emit({ kind: 'job', job: job({ createdAt }) })
    }
    await settle()
    expect(createdOrder()).toEqual(['2026-12-16T04:00:00+00:00', '2026-12-16T03:00:00+00:00', '2026-12-16T02:00:00+00:00'])
  })

  test('a job that arrives twice ends as one entry holding the later arrival', async () => {
    const first = job({ status: 'RUNNING', completedCount: 1 })
    const other = job({ createdAt: '2026-12-16T01:00:00+00:00' })
    wrapper = await signedIn([first, other])
    emit({ kind: 'job', job: { ...first, status: 'COMPLETED', completedCount: 3 } })
    await settle()
    expect(wrapper.vm.jobList.map((entry) => [entry.jobId, entry.status])).toEqual([
      [first.jobId, 'COMPLETED'],
      [other.jobId, 'RUNNING'],
    ])
  })

  test('whole lists from the core replace the list as sent', async () => {
    const older = job({ createdAt: '2026-12-16T01:00:00+00:00' })
    const newer = job({ createdAt: '2026-12-16T05:00:00+00:00' })
    wrapper = await signedIn([older, newer])
    expect(wrapper.vm.jobList.map((entry) => entry.jobId)).toEqual([older.jobId, newer.jobId])
  })
})

// Each event is parsed afresh by the bridge: nothing of it is an object the page already holds.
const pushed = (record) => emit(JSON.parse(JSON.stringify({ kind: 'job', job: record })))
const shownIds = () => wrapper.findAll('.result-row strong').map((row) => row.text())

// A page that followed the events must show what a page started with the final records shows.
async function expectSameAsFresh(selector, finalJobs) {
  const followed = wrapper.find(selector).html()
  wrapper.unmount()
  wrapper = await signedIn(JSON.parse(JSON.stringify(finalJobs)))
  if (selector === '.history') await showHistory()
  expect(followed).toBe(wrapper.find(selector).html())
}

describe('following job events', () => {
  const A = item('100001', 'RUNNING')
  const B = item('100002', 'RUNNING', '夏季连衣裙')
  const C = item('100003', 'RUNNING')
  const first = (fields) => job({ jobId: 'f0000000-1111-4222-8333-444455556666', totalCount: 4, ...fields })

  test.each([
    ['one item changes', [A, { ...B, status: 'SUCCEEDED_DEVICE' }, C], [0, 2]],
    ['an item gains a member', [A, B, { ...C, status: 'FAILED_PARSE', errorMessage: '超时' }], [0, 1]],
    ['an item loses a member', [A, item('100002', 'RUNNING'), C], [0, 2]],
    ['an item is removed', [A, C], [0]],
    ['an item is added', [A, B, C, item('100004', 'FAILED_PARSE')], [0, 1, 2]],
    ['the items are reordered', [C, A, B], []],
  ])('%s: the rows show the new items; only the unchanged are kept', async (_, items, keptPositions) => {
    wrapper = await signedIn()
    pushed(first({ items: [A, B, C] }))
    await settle()
    const before = toRaw(wrapper.vm.jobList[0]).items
    const final = first({ completedCount: 2, items })
    pushed(final)
    await settle()
    expect(shownIds()).toEqual(items.map((entry) => entry.itemId))
    const after = toRaw(wrapper.vm.jobList[0]).items
    expect(after.flatMap((entry, position) => (entry === before[position] ? [position] : []))).toEqual(keptPositions)
    await expectSameAsFresh('.progress', [final])
  })

  test('an event that changes nothing keeps the list, the job and its items', async () => {
    wrapper = await signedIn()
    pushed(first({ items: [A, B, C] }))
    await settle()
    const list = toRaw(wrapper.vm.jobList)
    const held = list[0]
    pushed(first({ items: [A, B, C] }))
    await settle()
    expect(toRaw(wrapper.vm.jobList)).toBe(list)
    expect(list[0]).toBe(held)
    pushed(first({ status: 'COMPLETED', items: [A, B, C] }))
    await settle()
    expect(toRaw(wrapper.vm.jobList)).toBe(list)
    expect(list[0]).not.toBe(held)
    expect(list[0].status).toBe('COMPLETED')
    expect(list[0].items).toBe(held.items)
  })

  test.each([
    ['a newer job', { createdAt: '2026-12-16T05:00:00+00:00', status: 'RUNNING' }, ['200001']],
    ['an older finished job', { createdAt: '2026-12-16T01:00:00+00:00', status: 'COMPLETED' }, ['100001', '100002']],
    ['an older active job', { createdAt: '2026-12-16T01:00:00+00:00', status: 'RUNNING' }, ['100001', '100002']],
  ])("%s's event does not mix with the followed job's rows", async (_, fields, ids) => {
    wrapper = await signedIn()
    const followed = first({ items: [A, B] })
    pushed(followed)
    await settle()
    const other = job({ jobId: 'e0000000-1111-4222-8333-444455556666', ...fields, items: [item('200001', 'FAILED_PARSE')] })
    pushed(other)
    await settle()
    expect(shownIds()).toEqual(ids)
    const next = first({ completedCount: 2, items: [A, { ...B, status: 'SUCCEEDED_DEVICE' }] })
    pushed(next)
    await settle()
    const jobs = [next, other].sort((x, y) => y.createdAt.localeCompare(x.createdAt))
    expect(wrapper.vm.jobList.map((entry) => entry.jobId)).toEqual(jobs.map((entry) => entry.jobId))
    await expectSameAsFresh('.progress', jobs)
  })

  test('history rows follow the events of their jobs and the busy state', async () => {
    wrapper = await signedIn()
    const queued = first({ status: 'QUEUED', completedCount: 0, createdAt: '2026-12-16T03:00:00+00:00' })
    const other = job({ status: 'COMPLETED', completedCount: 3, createdAt: '2026-12-16T01:00:00+00:00' })
    pushed(queued)
    pushed(other)
    await settle()
    await showHistory()
    const running = { ...queued, status: 'RUNNING', completedCount: 1, items: [item('100001', 'FAILED_PARSE')] }
    pushed(running)
    await settle()
    await expectSameAsFresh('.history', [running, other])
    pushed(queued)
    await settle()
    await showHistory()
    answer('refresh_history', () => new Promise(() => {}))
    await buttonByText(wrapper, '从云端刷新').trigger('click')
    await settle()
    expect(wrapper.find('.history-row .danger-ghost').attributes('disabled')).toBeDefined()
  })
})

describe('progress panel', () => {
  test('shows the first job in an active status, else the newest', async () => {
    const done = job({ status: 'COMPLETED', createdAt: '2026-12-16T05:00:00+00:00' })
    const queued = job({ status: 'QUEUED', createdAt: '2026-12-16T04:00:00+00:00' })
    wrapper = await signedIn([done, queued])
    expect(wrapper.vm.activeJob.jobId).toBe(queued.jobId)
    emit({ kind: 'job', job: { ...queued, status: 'CANCELLED' } })
    await settle()
    expect(wrapper.vm.activeJob.jobId).toBe(done.jobId)
  })

  test.each([
    [0, 0, 0],
    [1, 3, 33],
    [1, 8, 13], // 12.5 rounds up
    [57, 200, 29], // 28.5 exactly, which floating point reads as 28.4999…
    [2, 3, 67],
    [250, 200, 100],
    [3, 3, 100],
  ])('%i of %i completed reads %i%%', async (completedCount, totalCount, percent) => {
    wrapper = await signedIn([job({ status: 'RUNNING', completedCount, totalCount })])
    expect(text(wrapper, '.progress .panel-title .percent')).toBe(`${percent}%`)
    expect(wrapper.find('.progress-line span').attributes('style')).toBe(`width: ${percent}%;`)
  })

  test('without jobs the empty ring shows', async () => {
    wrapper = await signedIn()
    expect(text(wrapper, '.empty-ring')).toBe('0%')
    expect(text(wrapper, '.progress .empty p')).toBe('提交任务后，逐条结果会在这里实时出现')
    expect(wrapper.find('.progress .percent').exists()).toBe(false)
  })

  test.each([
    [{ queuePosition: 3 }, '当前第 3 位，设备可用后自动开始'],
    [{ queuePosition: 0 }, '设备可用后会按提交顺序自动开始'],
    [{ queuePosition: null }, '设备可用后会按提交顺序自动开始'],
    [{}, '设备可用后会按提交顺序自动开始'],
  ])('queue banner for %o', async (queue, line) => {
    wrapper = await signedIn([job({ status: 'QUEUED', ...queue })])
    expect(text(wrapper, '.queue-banner strong')).toBe('任务正在排队')
    expect(text(wrapper, '.queue-banner span')).toBe(line)
    expect(wrapper.find('.queue-banner small').exists()).toBe(false)
  })

  test('the queue deadline shows as local date and time', async () => {
    const queueDeadlineAt = '2026-12-16T09:15:00+00:00'
    wrapper = await signedIn([job({ status: 'QUEUED', queueDeadlineAt })])
    expect(text(wrapper, '.queue-banner small')).toBe('最晚等待至 ' + new Date(queueDeadlineAt).toLocaleString())
  })

  test('item rows: texts, subtitles and colours', async () => {
    const items = [
      item('100001', 'SUCCEEDED_CACHE', '夏季连衣裙'),
      item('100002', 'SUCCEEDED_DEVICE'),
      item('100003', 'FAILED_PARSE'),
      item('100004', ' failed_quota '),
      item('100005', 'CANCELLED_BY_CLIENT'),
      item('100006', 'WAITING_SHARED_WORK'),
      item('100007', 'SOMETHING_NEW'),
    ]
    wrapper = await signedIn([job({ status: 'RUNNING', items, failedCount: 2, cancelledCount: 1 })])
    const rows = wrapper.findAll('.result-row').map((row) => ({
      id: row.find('strong').text(),
      subtitle: row.find('small').exists() ? row.find('small').text() : null,
      status: row.find('.status-tag').text(),
      colour: row.find('.status-tag').classes().filter((c) => c !== 'status-tag'),
    }))
    expect(rows).toEqual([
      { id: '100001', subtitle: '夏季连衣裙', status: '解析成功', colour: ['success'] },
      { id: '100002', subtitle: '等待解析', status: '解析成功', colour: ['success'] },
      { id: '100003', subtitle: null, status: '解析失败', colour: ['failed'] },
      { id: '100004', subtitle: null, status: '额度不足，已停止后续解析', colour: ['running'] },
      { id: '100005', subtitle: '等待解析', status: '已由用户撤销', colour: ['running'] },
      { id: '100006', subtitle: '等待解析', status: '等待共享解析结果', colour: ['running'] },
      { id: '100007', subtitle: '等待解析', status: '状态未知', colour: ['running'] },
    ])
    const metrics = wrapper.findAll('.metrics > *').map((m) => m.text())
    expect(metrics).toEqual(['1/3已完成', '1成功', '2复制失败链接', '1已撤销'])
  })

  test('no failed item: the failed count is a plain figure even when above 0', async () => {
    wrapper = await signedIn([job({ status: 'RUNNING', failedCount: 2, items: [item('100001', 'RUNNING')] })])
    expect(wrapper.find('.metric-copy').exists()).toBe(false)
    expect(wrapper.findAll('.metrics > *').map((m) => m.text())).toEqual(['1/3已完成', '1成功', '2失败'])
  })
})

describe('history view', () => {
  test('one row per job with its six cells', async () => {
    const createdAt = '2026-12-16T02:30:00+00:00'
    const rows = [
      job({
        jobId: 'a1b2c3d4-0000-4000-8000-000000000001',
        status: 'COMPLETED',
        totalCount: 4,
        completedCount: 3,
        successCount: 2,
        failedCount: 1,
        createdAt,
        packageId: 'pkg-1',
        items: [item('100001', 'FAILED_TIMEOUT')],
      }),
      job({ status: 'QUEUED', totalCount: 0, completedCount: 0, createdAt: '2026-12-16T01:00:00+00:00', queueState: 'WAITING' }),
    ]
    wrapper = await signedIn(rows)
    await showHistory()
    expect(text(wrapper, 'h1')).toBe('历史任务')
    const [first, second] = wrapper.findAll('.history-row')
    expect(first.find('.job-id').text()).toBe('a1b2c3d4')
    expect(first.find('.job-main strong').text()).toBe('3/4')
    expect(first.find('.job-main small').text()).toBe(new Date(createdAt).toLocaleString())
    expect(first.find('.history-meter span').attributes('style')).toBe('width: 75%;')
    expect(first.find('.history-count.success').text()).toBe('2 成功')
    expect(first.find('button.copy-failed').element.textContent).toBe('1 失败 · 复制链接 ')
    expect(first.find('.status-tag').text()).toBe('已完成')
    expect(first.find('.status-tag').classes()).toContain('success')
    expect(first.find('.history-actions').findAll('button').map((b) => b.text())).toEqual(['下载'])
    expect(second.find('.history-meter span').attributes('style')).toBe('width: 0%;')
    expect(second.find('span.history-count.failed').text()).toBe('0 失败')
    expect(second.find('.status-tag').classes()).toContain('running')
    expect(second.find('.history-actions').findAll('button').map((b) => b.text())).toEqual(['撤销排队'])
  })

  test('an unrounded meter', async () => {
    wrapper = await signedIn([job({ completedCount: 1, totalCount: 3 })])
    await showHistory()
    expect(parseFloat(wrapper.find('.history-meter span').element.style.width)).toBeCloseTo(100 / 3, 8)
  })

  test.each([
    [' completed ', '已完成', 'running'],
    ['CANCELLED', '已撤销排队', 'failed'],
    ['QUEUE_EXPIRED', '排队超时', 'failed'],
    ['PACKAGE_FAILED', '加密包生成失败', 'failed'],
    ['PACKAGING', '正在生成加密包', 'running'],
    ['WHATEVER', '状态未知', 'running'],
  ])('job status %j reads %s in %s', async (status, shown, colour) => {
    wrapper = await signedIn([job({ status })])
    await showHistory()
    const tag = wrapper.find('.history-row .status-tag')
    expect(tag.text()).toBe(shown)
    expect(tag.classes()).toContain(colour)
  })

  test('refreshing from the service replaces the list; a failure shows its message', async () => {
    const fresh = job({ status: 'COMPLETED' })
    wrapper = await signedIn([job()], { refresh_history: () => [fresh] })
    await showHistory()
    await buttonByText(wrapper, '从云端刷新').trigger('click')
    await settle()
    expect(wrapper.vm.jobList).toEqual([fresh])
    answer('refresh_history', () => Promise.reject('请先登录'))
    await buttonByText(wrapper, '从云端刷新').trigger('click')
    await settle()
    expect(text(wrapper, '.toast span')).toBe('请先登录')
    expect(wrapper.vm.jobList).toEqual([fresh])
  })

  test('without jobs', async () => {
    wrapper = await signedIn()
    await showHistory()
    expect(text(wrapper, '.history .empty')).toBe('还没有历史任务')
  })
})

describe('queue withdrawal', () => {
  const queued = (fields = {}) =>
    job({ jobId: 'feedbeef-0000-4000-8000-00000000cafe', status: 'QUEUED', totalCount: 12, ...fields })
  const dialog = () => wrapper.find('.danger-dialog')
  const openDialog = () => wrapper.find('.queue-banner button').trigger('click')

  test.each([
    ['absent', {}, true],
    ['empty', { queueState: '' }, true],
    ['WAITING', { queueState: 'WAITING' }, true],
    ['DISPATCHING', { queueState: 'DISPATCHING' }, false],
    ['waiting in lower case', { queueState: 'waiting' }, false],
  ])('queueState %s: offered %s', async (_, fields, offered) => {
    wrapper = await signedIn([queued(fields)])
    expect(wrapper.find('.queue-banner button').exists()).toBe(offered)
  })

  test('the dialog names the job and its size', async () => {
    wrapper = await signedIn([queued()])
    await openDialog()
    expect(dialog().attributes('aria-labelledby')).toBe('queue-cancel-title')
    expect(text(wrapper, '#queue-cancel-title')).toBe('确认退出当前队列？')
    expect(dialog().find('p').text()).toBe(
      '任务 feedbeef 包含 12 个商品。 撤销后不会继续分配设备，已命中的缓存结果保留在任务记录中，其余条目标记为已撤销。',
    )
  })

  test('confirming withdraws the job, closes the dialog and reports it', async () => {
    const target = queued()
    wrapper = await signedIn([target], { cancel_queued_job: () => ({ ...target, status: 'CANCELLED' }) })
    await openDialog()
    await buttonByText(wrapper, '确认撤销排队').trigger('click')
    await settle()
    expect(callsOf('cancel_queued_job')).toEqual([{ command: 'cancel_queued_job', args: { jobId: target.jobId } }])
    expect(dialog().exists()).toBe(false)
    expect(wrapper.vm.jobList.map((entry) => entry.status)).toEqual(['CANCELLED'])
    expect(text(wrapper, '.toast span')).toBe('排队任务已撤销，本账号可以重新提交排队任务')
  })

  test('while the withdrawal runs both buttons wait; the backdrop still closes', async () => {
    let release
    const target = queued()
    wrapper = await signedIn([target], { cancel_queued_job: () => new Promise((r) => (release = r)) })
    await openDialog()
    await buttonByText(wrapper, '确认撤销排队').trigger('click')
    const buttons = dialog().findAll('button')
    expect(buttons.map((b) => b.text())).toEqual(['返回队列', '正在撤销…'])
    expect(buttons.every((b) => b.attributes('disabled') !== undefined)).toBe(true)
    await wrapper.find('.modal-backdrop').trigger('click')
    expect(dialog().exists()).toBe(false)
    release({ ...target, status: 'CANCELLED' })
    await settle()
  })

  // The core answers every failure with its text; the service may refuse in its own words (a code
  // outside the core's table), and the page knows a job that has left the queue by either fragment.
  test.each([
    ["the core's text for the service's code", '任务已经开始下发，不能再撤销排队'],
    ["the service's own words, the first fragment", '队列任务已经开始执行'],
    ["the service's own words, the second fragment", '该任务不能再撤销'],
    ['an error object whose message reads so', new Error('任务已经开始')],
  ])('refused in %s: the history is reloaded and the dialog closes', async (_, refusal) => {
    const target = queued()
    const reloaded = { ...target, status: 'RUNNING' }
    wrapper = await signedIn([target], {
      cancel_queued_job: () => Promise.reject(refusal),
      refresh_history: () => [reloaded],
    })
    await openDialog()
    await buttonByText(wrapper, '确认撤销排队').trigger('click')
    await settle()
    expect(text(wrapper, '.toast span')).toBe(typeof refusal === 'string' ? refusal : refusal.message)
    expect(callsOf('refresh_history')).toHaveLength(1)
    expect(wrapper.vm.jobList).toEqual([reloaded])
    expect(dialog().exists()).toBe(false)
  })

  // The text decides, whatever else a rejection carries.
  test.each([
    ['a text with neither fragment', '服务请求失败，请稍后重试'],
    ['"已开始" is not "已经开始"', '任务已开始'],
    ['"不能撤销" is not "不能再撤销"', '不能撤销'],
  ])('%s, though named a started job beside it: no reload, the dialog stays', async (_, message) => {
    wrapper = await signedIn([queued()], {
      cancel_queued_job: () => Promise.reject({ message, kind: 'jobAlreadyStarted' }),
      refresh_history: () => [],
    })
    await openDialog()
    await buttonByText(wrapper, '确认撤销排队').trigger('click')
    await settle()
    expect(text(wrapper, '.toast span')).toBe(message)
    expect(callsOf('refresh_history')).toHaveLength(0)
    expect(dialog().exists()).toBe(true)
  })

  test('refused, and the reload fails too: the refusal stays shown and the dialog stays', async () => {
    wrapper = await signedIn([queued()], {
      cancel_queued_job: () => Promise.reject('任务已经开始下发，不能再撤销排队'),
      refresh_history: () => Promise.reject('服务请求失败，请稍后重试'),
    })
    await openDialog()
    await buttonByText(wrapper, '确认撤销排队').trigger('click')
    await settle()
    expect(callsOf('refresh_history')).toHaveLength(1)
    expect(text(wrapper, '.toast span')).toBe('任务已经开始下发，不能再撤销排队')
    expect(dialog().exists()).toBe(true)
    expect(buttonByText(wrapper, '确认撤销排队').attributes('disabled')).toBeUndefined()
  })

  test('any other failure keeps the dialog and does not reload', async () => {
    wrapper = await signedIn([queued()], { cancel_queued_job: () => Promise.reject('请先登录') })
    await openDialog()
    await buttonByText(wrapper, '确认撤销排队').trigger('click')
    await settle()
    expect(text(wrapper, '.toast span')).toBe('请先登录')
    expect(callsOf('refresh_history')).toHaveLength(0)
    expect(dialog().exists()).toBe(true)
  })

  test('"返回队列" only closes the dialog', async () => {
    wrapper = await signedIn([queued()])
    await openDialog()
    await buttonByText(wrapper, '返回队列').trigger('click')
    expect(dialog().exists()).toBe(false)
    expect(callsOf('cancel_queued_job')).toHaveLength(0)
  })

  // A double click on "撤销排队": its first click opens the dialog, its second (a `detail` of 2)
  // lands on the backdrop now lying over the button. A single click there still cancels.
  test.each([
    ['the queue banner', '.queue-banner .danger-ghost'],
    ['a history row', '.history-actions .danger-ghost'],
  ])('a double click on the withdrawal of %s leaves the dialog open', async (_, button) => {
    wrapper = await signedIn([queued()])
    if (button.startsWith('.history')) await showHistory()
    await wrapper.find(button).trigger('click', { detail: 1 })
    await wrapper.find('.modal-backdrop').trigger('click', { detail: 2 })
    expect(dialog().exists()).toBe(true)
    await wrapper.find('.modal-backdrop').trigger('click', { detail: 1 })
    expect(dialog().exists()).toBe(false)
    expect(callsOf('cancel_queued_job')).toHaveLength(0)
  })
})

describe('package download', () => {
  const ready = () => job({ status: 'COMPLETED', packageId: 'pkg-9', completedCount: 3, successCount: 3 })

  test('saves, records the path on the shown job and reports it', async () => {
    const finished = ready()
    const path = '/home/user/Downloads/Tolvaren/result.tolv'
    wrapper = await signedIn([finished], { download_package: () => path })
    await buttonByText(wrapper, '下载已校验 .tolv 包').trigger('click')
    await settle()
    expect(callsOf('download_package')).toEqual([{ command: 'download_package', args: { jobId: finished.jobId } }])
    expect(wrapper.vm.jobList[0].downloadedPath).toBe(path)
    expect(text(wrapper, '.toast span')).toBe('加密包已校验并保存：' + path)
  })

  test('the submit view button waits while busy; the history buttons do not', async () => {
    const pending = []
    wrapper = await signedIn([ready(), { ...ready(), createdAt: '2026-12-16T01:00:00+00:00' }], {
      download_package: () => new Promise((resolve) => pending.push(resolve)),
    })
    const main = buttonByText(wrapper, '下载已校验 .tolv 包')
    await main.trigger('click')
    expect(main.attributes('disabled')).toBeDefined()
    await showHistory()
    const rowButtons = wrapper.findAll('.history-actions .download')
    expect(rowButtons.every((b) => b.attributes('disabled') === undefined)).toBe(true)
    await rowButtons[1].trigger('click')
    expect(callsOf('download_package')).toHaveLength(2)
    pending.forEach((resolve) => resolve('/tmp/x.tolv'))
    await settle()
  })

  test('a failure shows its message', async () => {
    wrapper = await signedIn([ready()], { download_package: () => Promise.reject('加密包完整性校验失败，文件未保存') })
    await buttonByText(wrapper, '下载已校验 .tolv 包').trigger('click')
    await settle()
    expect(text(wrapper, '.toast span')).toBe('加密包完整性校验失败，文件未保存')
    expect(wrapper.vm.jobList[0].downloadedPath).toBeUndefined()
  })
})

describe('copying failed links', () => {
  const failing = () =>
    job({
      status: 'COMPLETED',
      failedCount: 3,
      items: [
        item('100001', 'FAILED_PARSE'),
        item('100002', 'SUCCEEDED_CACHE'),
        item('100003', ' failed_quota '),
        item('00100004', 'FAILED'),
      ],
    })
  const expectedText =
    'https://item.taobao.com/item.htm?id=100001\r\n' +
    'https://item.taobao.com/item.htm?id=100003\r\n' +
    'https://item.taobao.com/item.htm?id=00100004'

  let original
  beforeEach(() => {
    original = Object.getOwnPropertyDescriptor(navigator, 'clipboard')
  })
  afterEach(() => {
    if (original) Object.defineProperty(navigator, 'clipboard', original)
    else delete navigator.clipboard
    delete document.execCommand
  })
  const setClipboard = (value) => Object.defineProperty(navigator, 'clipboard', { value, configurable: true })

  test('with the clipboard interface: one link per line, CR LF between', async () => {
    const writeText = vi.fn(() => Promise.resolve())
    setClipboard({ writeText })
    document.execCommand = vi.fn(() => true)
    wrapper = await signedIn([failing()])
    await wrapper.find('.metric-copy').trigger('click')
    await settle()
    expect(writeText).toHaveBeenCalledExactlyOnceWith(expectedText)
    expect(document.execCommand).not.toHaveBeenCalled()
    expect(text(wrapper, '.toast span')).toBe('已复制 3 条失败链接，每条链接单独一行')
  })

  test('a refused clipboard write is a failure', async () => {
    setClipboard({ writeText: () => Promise.reject(new Error('denied')) })
    wrapper = await signedIn([failing()])
    await wrapper.find('.metric-copy').trigger('click')
    await settle()
    expect(text(wrapper, '.toast span')).toBe('复制失败，请检查系统剪贴板权限后重试')
  })

  test.each([
    ['no clipboard interface', undefined],
    ['a clipboard without writeText', {}],
  ])('with %s the copy command is used on a hidden text area', async (_, clipboard) => {
    setClipboard(clipboard)
    let seen
    document.execCommand = vi.fn((command) => {
      const area = document.querySelector('textarea[readonly]')
      seen = {
        command,
        value: area.value,
        selected: area.value.slice(area.selectionStart, area.selectionEnd),
        position: area.style.position,
        opacity: area.style.opacity,
      }
      return true
    })
    wrapper = await signedIn([failing()])
    await showHistory()
    await wrapper.find('.copy-failed').trigger('click')
    await settle()
    expect(seen).toEqual({ command: 'copy', value: expectedText, selected: expectedText, position: 'fixed', opacity: '0' })
    expect(document.querySelector('textarea[readonly]')).toBeNull()
    expect(text(wrapper, '.toast span')).toBe('已复制 3 条失败链接，每条链接单独一行')
  })

  test.each([
    ['reports failure', () => false],
    ['throws', () => {
      throw new Error('not allowed')
    }],
  ])('a copy command that %s is a failure and leaves no text area', async (_, behaviour) => {
    setClipboard(undefined)
    document.execCommand = vi.fn(behaviour)
    wrapper = await signedIn([failing()])
    await wrapper.find('.metric-copy').trigger('click')
    await settle()
    expect(document.querySelector('textarea[readonly]')).toBeNull()
    expect(text(wrapper, '.toast span')).toBe('复制失败，请检查系统剪贴板权限后重试')
  })

  test('a job without failed items has nothing to copy', async () => {
    const writeText = vi.fn(() => Promise.resolve())
    setClipboard({ writeText })
    const clean = job({ failedCount: 1, items: [item('100001', 'SUCCEEDED_DEVICE')] })
    wrapper = await signedIn([clean])
    await wrapper.vm.copyFailedLinks(clean)
    await settle()
    expect(writeText).not.toHaveBeenCalled()
    expect(text(wrapper, '.toast span')).toBe('当前任务没有可复制的失败链接')
  })

  test('item IDs are percent-encoded as a URI component', async () => {
    const writeText = vi.fn(() => Promise.resolve())
    setClipboard({ writeText })
    wrapper = await signedIn([job({ items: [item('12 34&5', 'FAILED')] })])
    await wrapper.find('.metric-copy').trigger('click')
    await settle()
    expect(writeText).toHaveBeenCalledWith('https://item.taobao.com/item.htm?id=12%2034%265')
  })
})
