// The submit view: normalisation debounce, the submission rules, the per-request limit and its
// over-limit dialog, and the messages of a submission.
import { describe, expect, test, vi } from 'vitest'
import { answer, callsOf, emit } from './fake-core.js'
import {
  advance,
  buttonByText,
  ids,
  job,
  mountApp,
  online,
  parsedOf,
  settle,
  text,
  typeLinks,
  usePageTimers,
} from './helpers.js'

vi.mock('../src/core.js', () => import('./fake-core.js'))

let wrapper
usePageTimers()

// The link field holds `count` parsed IDs, typed while signed in and ONLINE; then the core reports
// the snapshot online(service, extra).
async function readyWith(count, service = {}, extra = {}) {
  const parsed = parsedOf(ids(count))
  wrapper = await mountApp({ snapshot: online(), answers: { normalize_input: () => parsed } })
  await typeLinks(wrapper, 'links')
  emit({ kind: 'snapshot', snapshot: online(service, extra) })
  await settle()
  return parsed
}

const submitButton = () => wrapper.find('button.submit')

describe('debounced normalisation', () => {
  test('typing steadily never normalises; one call 180 ms after the last keystroke', async () => {
    wrapper = await mountApp({ snapshot: online(), answers: { normalize_input: () => parsedOf(['123456']) } })
    const field = wrapper.find('textarea')
    for (const typed of ['1', '12', '123', '1234', '12345', '123456']) {
      await field.setValue(typed)
      await advance(179)
    }
    expect(callsOf('normalize_input')).toHaveLength(0)
    await advance(1)
    expect(callsOf('normalize_input')).toEqual([{ command: 'normalize_input', args: { input: '123456' } }])
    expect(text(wrapper, '.parse-summary span')).toBe('1 个有效 ID')
  })

  test('a failed normalisation shows its message', async () => {
    wrapper = await mountApp({ snapshot: online(), answers: { normalize_input: () => Promise.reject('输入过长') } })
    await typeLinks(wrapper, 'x')
    expect(text(wrapper, '.toast span')).toBe('输入过长')
  })

  test('clearing the field after a submission starts no timer', async () => {
    await readyWith(2)
    answer('submit_job', () => job({ status: 'ACCEPTED' }))
    await submitButton().trigger('click')
    await settle()
    expect(wrapper.vm.inputText).toBe('')
    await advance(1000)
    expect(callsOf('normalize_input')).toHaveLength(1)
    expect(wrapper.vm.parsed).toEqual(parsedOf([]))
  })
})

describe('summary and preview', () => {
  test('the summary reads the parsed counts, rejections and the limit', async () => {
    wrapper = await mountApp({
      snapshot: online(),
      answers: { normalize_input: () => parsedOf(ids(2), ['bad line'], 1) },
    })
    await typeLinks(wrapper, 'x')
    const parts = wrapper.findAll('.parse-summary span').map((s) => s.text())
    expect(parts).toEqual([
      '2 个有效 ID',
      '单次上限 500 条',
      '1 个重复已去除',
      '成功解析 4 额度/条，仅成功扣费；额度不足将停止当前账号剩余解析',
      '1 条未识别',
    ])
    expect(wrapper.find('.parse-summary .warn').text()).toBe('1 条未识别')
    expect(wrapper.find('.count').text()).toBe('2 / 500 IDs')
    expect(wrapper.find('.count').element.textContent).toBe('2 / 500 IDs ')
  })

  test.each([
    [15, 13, '+3'],
    [12, 12, undefined],
    [0, 0, undefined],
  ])('%i parsed IDs give %i preview chips, extra chip %s', async (count, chips, extra) => {
    await readyWith(count)
    const shown = wrapper.findAll('.id-preview span').map((s) => s.text())
    expect(shown).toHaveLength(chips)
    if (count > 0) expect(shown.slice(0, 12)).toEqual(ids(count).slice(0, 12))
    expect(shown[12]).toBe(extra)
    expect(wrapper.find('.id-preview').exists()).toBe(count > 0)
  })
})

describe('itemLimit', () => {
  test.each([
    ['absent', {}, false],
    ['0', { maxItemsPerClientRequest: 0 }, false],
    ['-1', { maxItemsPerClientRequest: -1 }, false],
    ['2.5', { maxItemsPerClientRequest: 2.5 }, false],
    ['500', { maxItemsPerClientRequest: 500 }, true],
  ])('maxItemsPerClientRequest %s', async (_, limit, known) => {
    const service = { maxItemsPerClientRequest: undefined, ...limit }
    await readyWith(3, service)
    expect(wrapper.vm.itemLimit).toBe(known ? 500 : null)
    expect(text(wrapper, '.service-limit')).toBe(known ? '单次最多 500 条' : '单次最多 同步中 条')
    expect(text(wrapper, '.count')).toBe(known ? '3 / 500 IDs' : '3 / — IDs')
    expect(submitButton().text()).toBe(known ? '提交解析任务' : '正在同步提交上限')
    expect(submitButton().attributes('disabled') === undefined).toBe(known)
    expect(wrapper.vm.excessCount).toBe(0)
  })

  test('while the service is unavailable the submit button reads the service state', async () => {
    await readyWith(3, { available: false, reasonCode: 'SERVICE_RESTING', restUntil: '2026-12-16T08:30:00Z' })
    expect(submitButton().text()).toBe('服务休息中')
    expect(text(wrapper, '.service-state small')).toBe('实时通道保持，暂不接收新任务')
    expect(wrapper.find('.service-state').classes()).not.toContain('ready')
    expect(text(wrapper, '.rest-time')).toBe('预计恢复 ' + new Date('2026-12-16T08:30:00Z').toLocaleTimeString())
  })
})

describe('canSubmit', () => {
  test.each([
    ['all conditions met', {}, {}, 3, 'STANDARD', true],
    ['not authenticated', {}, { authenticated: false }, 3, 'STANDARD', false],
    ['phase CONNECTING', {}, { connectionPhase: 'CONNECTING' }, 3, 'STANDARD', false],
    ['phase RECONNECTING', {}, { connectionPhase: 'RECONNECTING' }, 3, 'STANDARD', false],
    ['service unavailable', { available: false }, {}, 3, 'STANDARD', false],
    ['limit unknown', { maxItemsPerClientRequest: undefined }, {}, 3, 'STANDARD', false],
    ['no parsed ID', {}, {}, 0, 'STANDARD', false],
    ['professional offered', { professionalParserAvailable: true }, {}, 3, 'PROFESSIONAL', true],
    ['professional not offered', { professionalParserAvailable: false }, {}, 3, 'PROFESSIONAL', false],
    ['professional flag absent', { professionalParserAvailable: undefined }, {}, 3, 'PROFESSIONAL', false],
    ['professional flag a text', { professionalParserAvailable: 'true' }, {}, 3, 'PROFESSIONAL', false],
    ['standard without the professional flag', { professionalParserAvailable: false }, {}, 3, 'STANDARD', true],
  ])('%s', async (_, service, extra, count, edition, expected) => {
    await readyWith(count, service, extra)
    wrapper.vm.edition = edition
    await settle()
    expect(wrapper.vm.canSubmit).toBe(expected)
    if (wrapper.find('button.submit').exists()) {
      expect(submitButton().attributes('disabled') === undefined).toBe(expected)
    }
  })

  test('false while a submission is in flight', async () => {
    await readyWith(3)
    answer('submit_job', () => new Promise(() => {}))
    await submitButton().trigger('click')
    await settle()
    expect(wrapper.vm.canSubmit).toBe(false)
    expect(submitButton().attributes('disabled')).toBeDefined()
  })

  test('a professional choice the service stops offering stays active but disabled', async () => {
    await readyWith(3)
    const professional = wrapper.findAll('.edition-switch button')[1]
    expect(professional.text()).toBe('专业版增强接口解析方案')
    await professional.trigger('click')
    emit({ kind: 'snapshot', snapshot: online({ professionalParserAvailable: false }) })
    await settle()
    expect(professional.classes()).toContain('active')
    expect(professional.attributes('disabled')).toBeDefined()
    expect(professional.text()).toBe('专业版服务端尚未启用')
    expect(submitButton().attributes('disabled')).toBeDefined()
    await wrapper.findAll('.edition-switch button')[0].trigger('click')
    expect(submitButton().attributes('disabled')).toBeUndefined()
  })
})

describe('submission messages', () => {
  test.each([
    ['STANDARD', 'ACCEPTED', '任务已提交，进度会通过实时通道更新'],
    ['STANDARD', 'QUEUED', '任务已进入队列，设备可用后会按顺序自动开始'],
    ['PROFESSIONAL', 'QUEUED', '专业版任务已提交，进度会通过实时通道更新'],
    ['PROFESSIONAL', 'RUNNING', '专业版任务已提交，进度会通过实时通道更新'],
  ])('%s answered with %s', async (edition, status, message) => {
    const parsed = await readyWith(3)
    const accepted = job({ status, totalCount: 3, completedCount: 0 })
    answer('submit_job', () => accepted)
    wrapper.vm.edition = edition
    await submitButton().trigger('click')
    await settle()
    expect(callsOf('submit_job')).toEqual([
      { command: 'submit_job', args: { itemIds: parsed.itemIds, parserEdition: edition } },
    ])
    expect(text(wrapper, '.toast span')).toBe(message)
    expect(wrapper.vm.jobList).toEqual([accepted])
    expect(wrapper.vm.inputText).toBe('')
    expect(wrapper.vm.parsed).toEqual(parsedOf([]))
    expect(wrapper.vm.edition).toBe(edition)
  })

  test('a refused submission keeps the field and the parsed IDs', async () => {
    const parsed = await readyWith(3)
    answer('submit_job', () => Promise.reject('实时通道尚未就绪'))
    await submitButton().trigger('click')
    await settle()
    expect(text(wrapper, '.toast span')).toBe('实时通道尚未就绪')
    expect(wrapper.find('.toast').classes()).toContain('error')
    expect(wrapper.vm.inputText).toBe('links')
    expect(wrapper.vm.parsed).toEqual(parsed)
    expect(submitButton().attributes('disabled')).toBeUndefined()
  })
})

describe('over the limit', () => {
  const dialog = () => wrapper.find('.modal-backdrop')

  test('530 IDs with a limit of 500: the counts, the dialog and its figures', async () => {
    await readyWith(530)
    expect(wrapper.vm.excessCount).toBe(30)
    expect(wrapper.find('.count').classes()).toContain('exceeded')
    expect(wrapper.findAll('.parse-summary .warn').at(-1).text()).toBe('超出 30 条，提交时需确认')
    await submitButton().trigger('click')
    expect(callsOf('submit_job')).toHaveLength(0)
    expect(dialog().find('[role="dialog"]').attributes('aria-labelledby')).toBe('limit-dialog-title')
    expect(text(wrapper, '#limit-dialog-title')).toBe('确认剔除超出部分并提交？')
    expect(dialog().find('p').text()).toBe(
      '当前共有 530 个有效商品 ID，单次最多提交 500 个。 确认后将保留前 500 个，并自动剔除后 30 个。',
    )
    const figures = dialog().findAll('.limit-summary > div').map((d) => d.text())
    expect(figures).toEqual(['530当前有效', '500本次提交', '30自动剔除'])
    expect(dialog().find('.limit-summary .removed').text()).toBe('30自动剔除')
  })

  test.each(['STANDARD', 'PROFESSIONAL'])('confirming submits the first 500 in order (%s)', async (edition) => {
    const parsed = await readyWith(530)
    answer('submit_job', ({ itemIds }) => job({ status: 'QUEUED', totalCount: itemIds.length }))
    wrapper.vm.edition = edition
    await submitButton().trigger('click')
    await buttonByText(wrapper, '确认剔除并提交').trigger('click')
    await settle()
    expect(callsOf('submit_job')).toHaveLength(1)
    expect(callsOf('submit_job')[0].args).toEqual({ itemIds: parsed.itemIds.slice(0, 500), parserEdition: edition })
    expect(dialog().exists()).toBe(false)
    expect(text(wrapper, '.toast span')).toBe('任务已提交，共 500 条，已按单次上限剔除 30 条')
  })

  test.each([
    ['the cancel button', () => buttonByText(wrapper, '取消，返回修改').trigger('click')],
    ['a click on the backdrop', () => dialog().trigger('click')],
  ])('%s closes the dialog and keeps the 530 IDs', async (_, cancel) => {
    const parsed = await readyWith(530)
    await submitButton().trigger('click')
    await cancel()
    expect(dialog().exists()).toBe(false)
    expect(callsOf('submit_job')).toHaveLength(0)
    expect(wrapper.vm.inputText).toBe('links')
    expect(wrapper.vm.parsed).toEqual(parsed)
  })

  test('a double click on the submit button leaves the dialog that its first click opened', async () => {
    await readyWith(530)
    await submitButton().trigger('click', { detail: 1 })
    await dialog().trigger('click', { detail: 2 })
    expect(dialog().exists()).toBe(true)
    expect(callsOf('submit_job')).toHaveLength(0)
  })

  test('a click inside the card does not close it', async () => {
    await readyWith(530)
    await submitButton().trigger('click')
    await dialog().find('.confirm-dialog').trigger('click')
    expect(dialog().exists()).toBe(true)
  })

  test('the figures follow the state while the dialog is open', async () => {
    await readyWith(530)
    await submitButton().trigger('click')
    emit({ kind: 'snapshot', snapshot: online({ maxItemsPerClientRequest: 520 }) })
    await settle()
    expect(dialog().findAll('.limit-summary strong').map((s) => s.text())).toEqual(['530', '520', '10'])
  })

  test.each([
    ['the limit is withdrawn', online({ maxItemsPerClientRequest: undefined })],
    ['the phase leaves ONLINE', online({}, { connectionPhase: 'RECONNECTING' })],
    ['the service stops taking jobs', online({ available: false })],
  ])('when %s, confirming submits nothing', async (_, changed) => {
    await readyWith(530)
    await submitButton().trigger('click')
    emit({ kind: 'snapshot', snapshot: changed })
    await settle()
    await buttonByText(wrapper, '确认剔除并提交').trigger('click')
    await settle()
    expect(callsOf('submit_job')).toHaveLength(0)
    expect(dialog().exists()).toBe(false)
    expect(text(wrapper, '.toast span')).toBe('服务状态已变化，请确认单次上限后重试')
  })

  test('exactly the limit submits without a dialog', async () => {
    await readyWith(500)
    answer('submit_job', () => job({ status: 'ACCEPTED' }))
    await submitButton().trigger('click')
    await settle()
    expect(dialog().exists()).toBe(false)
    expect(callsOf('submit_job')[0].args.itemIds).toHaveLength(500)
  })
})
