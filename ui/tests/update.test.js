// The update dialog: the offer, declining it, the installation with its progress channel, and how
// an installation ends.
import { describe, expect, test, vi } from 'vitest'
import { answer, callsOf } from './fake-core.js'
import { advance, buttonByText, mountApp, settle, text, usePageTimers } from './helpers.js'

vi.mock('../src/core.js', () => import('./fake-core.js'))

const OFFER = { currentVersion: '0.1.4', version: '0.2.0', notes: '修复下载中断\n改进重连', publishedAt: null }

let wrapper
usePageTimers()

// Mounts the page with an offer found by the silent check of start-up, so the dialog is open.
async function withOffer(offer = OFFER, answers = {}) {
  wrapper = await mountApp({ answers: { check_update: () => offer, ...answers } })
  await advance(1200)
  return wrapper
}

// Starts the installation from the dialog; the core's answer waits until the test settles it.
// Returns the channel's sender and the two ways the command can end.
async function startInstall() {
  let resolve
  let reject
  answer(
    'install_update',
    () =>
      new Promise((ok, fail) => {
        resolve = ok
        reject = fail
      }),
  )
  await buttonByText(wrapper, '立即安全更新').trigger('click')
  await settle()
  const { onEvent } = callsOf('install_update').at(-1).args
  return {
    send: async (...messages) => {
      for (const message of messages) onEvent.onmessage(message)
      await settle()
    },
    succeed: async () => {
      resolve(null)
      await settle()
    },
    fail: async (error) => {
      reject(error)
      await settle()
    },
  }
}

const dialog = () => wrapper.find('.update-dialog')
const bar = () => dialog().find('.update-progress-wrap .progress-line')
const barWidth = () => bar().find('span').element.style.width
const phaseLine = () => dialog().find('.update-progress-wrap > span').text()

const phase = (name) => ({ event: 'phase', phase: name })
const progress = (downloaded, total) => ({ event: 'progress', downloaded, total })
const finished = (source, downloaded, fullSize, savedBytes) => ({
  event: 'finished',
  source,
  downloaded,
  fullSize,
  savedBytes,
})
const done = finished(null, null, null, null)

describe('the offer', () => {
  test('the dialog shows the release and closes with "稍后更新", keeping the offer', async () => {
    await withOffer()
    const backdrop = wrapper.find('.modal-backdrop')
    expect(backdrop.find('.confirm-dialog.update-dialog').attributes()).toMatchObject({
      role: 'dialog',
      'aria-modal': 'true',
      'aria-labelledby': 'update-dialog-title',
    })
    expect(text(wrapper, '.update-mark')).toBe('↑')
    expect(text(wrapper, '.update-dialog .dialog-eyebrow')).toBe('发现客户端新版本')
    expect(text(wrapper, '#update-dialog-title')).toBe('Tolvaren Client 0.2.0')
    expect(text(wrapper, '.version-change')).toBe('0.1.4 → 0.2.0')
    // Line breaks stay in the text; the stylesheet keeps them on screen.
    expect(dialog().find('.release-notes').element.textContent).toBe('修复下载中断\n改进重连')
    expect(text(wrapper, '.update-dialog .dialog-note')).toBe(
      '优先下载增量；基线不匹配、补丁不可用或重建失败时会自动回退完整包。安装前始终验证完整安装包和发布签名，安装时客户端将自动关闭并重新启动。',
    )
    expect(dialog().find('.update-progress-wrap').exists()).toBe(false)
    const buttons = dialog().findAll('.dialog-actions button')
    expect(buttons.map((b) => [b.classes(), b.text(), b.attributes('disabled')])).toEqual([
      [['ghost'], '稍后更新', undefined],
      [['primary'], '立即安全更新', undefined],
    ])

    await buttons[0].trigger('click')
    expect(dialog().exists()).toBe(false)
    expect(callsOf('install_update')).toHaveLength(0)
    const trigger = wrapper.find('.update-trigger')
    expect(trigger.find('.update-dot').exists()).toBe(true)
    expect(trigger.element.textContent).toBe(' 更新到 0.2.0')

    // The button checks afresh and a newer answer replaces the offer and reopens the dialog.
    answer('check_update', () => ({ ...OFFER, version: '0.2.1' }))
    await trigger.trigger('click')
    await settle()
    expect(text(wrapper, '#update-dialog-title')).toBe('Tolvaren Client 0.2.1')
  })

  test.each([
    ['empty', ''],
    ['null', null],
    ['absent', undefined],
  ])('release notes that are %s read as the standard line', async (_, notes) => {
    await withOffer({ ...OFFER, notes })
    expect(text(wrapper, '.release-notes')).toBe('此版本包含功能改进与问题修复。')
  })

  test('a click on the layer outside the card closes it, a click on the card does not', async () => {
    await withOffer()
    await dialog().find('.version-change').trigger('click')
    expect(dialog().exists()).toBe(true)
    await wrapper.find('.modal-backdrop').trigger('click')
    expect(dialog().exists()).toBe(false)
    expect(wrapper.vm.updateOffer).toEqual(OFFER)
  })

  test('the silent check opens the dialog over an open withdrawal dialog, last in the stack', async () => {
    wrapper = await mountApp({ answers: { check_update: () => OFFER } })
    wrapper.vm.cancelTarget = { jobId: '0a1b2c3d-1111-4222-8333-444455556666', totalCount: 3 }
    await settle()
    await advance(1200)
    const layers = wrapper.findAll('.modal-backdrop')
    expect(layers.map((layer) => layer.find('.confirm-dialog').classes())).toEqual([
      ['confirm-dialog', 'danger-dialog'],
      ['confirm-dialog', 'update-dialog'],
    ])
  })
})

describe('installation', () => {
  test('sends the offered version with a progress channel; the dialog locks while it runs', async () => {
    await withOffer()
    const install = await startInstall()
    expect(callsOf('install_update')).toHaveLength(1)
    const { expectedVersion, onEvent } = callsOf('install_update')[0].args
    expect(expectedVersion).toBe('0.2.0')
    expect(typeof onEvent.onmessage).toBe('function')

    const buttons = dialog().findAll('.dialog-actions button')
    expect(buttons.map((b) => [b.text(), b.attributes('disabled')])).toEqual([
      ['稍后更新', ''],
      ['正在更新…', ''],
    ])
    expect(wrapper.find('.update-trigger').attributes('disabled')).toBeDefined()
    // Neither the layer nor a second start does anything while the installation runs.
    await wrapper.find('.modal-backdrop').trigger('click')
    expect(dialog().exists()).toBe(true)
    await wrapper.vm.installOffer()
    await wrapper.vm.checkForUpdate(false)
    expect(callsOf('install_update')).toHaveLength(1)
    expect(callsOf('check_update')).toHaveLength(1)

    await install.succeed()
    expect(text(wrapper, '.toast span')).toBe('新版已安装，客户端正在重新启动')
    expect(wrapper.find('.toast').classes()).not.toContain('error')
    expect(dialog().find('.update-progress-wrap').exists()).toBe(false)
    expect(buttonByText(wrapper, '立即安全更新').attributes('disabled')).toBeUndefined()
    expect(wrapper.find('.update-trigger').attributes('disabled')).toBeUndefined()
  })

  test.each([
    ['a message text', '服务端版本已变化，请重新检查后再更新', '服务端版本已变化，请重新检查后再更新'],
    ['an error object', new Error('增量更新和完整包回退均未完成，请稍后重试'), '增量更新和完整包回退均未完成，请稍后重试'],
    ['an unreadable value', { code: 3 }, '操作失败，请稍后重试'],
  ])('a failure with %s ends in the error toast and closes the dialog', async (_, error, shown) => {
    await withOffer()
    const install = await startInstall()
    await install.send(phase('checking'), done)
    await install.fail(error)
    expect(text(wrapper, '.toast span')).toBe(shown)
    expect(wrapper.find('.toast').classes()).toContain('error')
    expect(dialog().exists()).toBe(false)
    expect(wrapper.vm.installRunning).toBe(false)
    // The offer stays, so the header goes on offering it.
    expect(wrapper.find('.update-trigger').element.textContent).toBe(' 更新到 0.2.0')
  })

  test('a new installation starts from "checking" with no counts and clears the error', async () => {
    await withOffer()
    const install = await startInstall()
    await install.send(phase('downloading'), progress(700, 1000))
    await install.fail('增量更新和完整包回退均未完成，请稍后重试')
    wrapper.vm.updateDialogOpen = true
    await settle()

    await startInstall()
    expect(wrapper.find('.toast').exists()).toBe(false)
    expect(phaseLine()).toBe('正在选择安全更新路径…')
    expect(bar().classes()).toContain('indeterminate')
  })
})

describe('progress display', () => {
  // Each row: the messages the core sends after the start, then the phase text and the bar
  // (a width in percent, or null for the indeterminate bar).
  test.each([
    ['nothing yet', [], '正在选择安全更新路径…', null],
    ['a download of unknown length', [phase('downloading'), progress(5000, null)], '正在下载更新数据…', null],
    ['a download of known length', [phase('downloading'), progress(400, 1000)], '正在下载更新数据 40%', '40%'],
    ['a half rounds up', [phase('downloading'), progress(1, 200)], '正在下载更新数据 1%', '1%'],
    ['a zero total is no total', [phase('downloading'), progress(0, 0)], '正在下载更新数据…', null],
    ['more than the total', [phase('downloading'), progress(1500, 1000)], '正在下载更新数据 100%', '100%'],
    ['a second download restarts the count', [phase('downloading'), progress(900, 1000), phase('downloading')], '正在下载更新数据…', null],
    ['reconstructing keeps the count', [phase('downloading'), progress(300, 300), phase('reconstructing')], '正在应用增量并重建完整安装包…', '100%'],
    ['verifying', [phase('downloading'), progress(10, 40), phase('verifying')], '正在校验完整安装包与发布签名…', '25%'],
    ['installing', [phase('installing')], '校验通过，正在启动覆盖安装…', null],
    ['an unknown phase', [phase('unpacking')], '', null],
    ['finished with nulls after a known total', [phase('downloading'), progress(600, 1000), done], '正在下载更新数据 100%', '100%'],
    ['finished with nulls and no total', [phase('downloading'), progress(600, null), done], '正在下载更新数据…', null],
    ['finished with counts', [phase('downloading'), progress(300, 300), finished('direct-delta', 300, 1000, 700)], '正在下载更新数据 30%', '30%'],
    ['finished with a size only', [phase('downloading'), progress(250, null), finished(null, null, 1000, null)], '正在下载更新数据 25%', '25%'],
  ])('%s', async (_, messages, shownText, width) => {
    await withOffer()
    const install = await startInstall()
    await install.send(...messages)
    expect(phaseLine()).toBe(shownText)
    if (width === null) {
      expect(bar().classes()).toContain('indeterminate')
    } else {
      expect(bar().classes()).not.toContain('indeterminate')
      expect(barWidth()).toBe(width)
    }
  })

  test('the counts follow each message', async () => {
    await withOffer()
    const install = await startInstall()
    // The counts belong to the update concern; the page shows them only through the bar.
    const { updatePhase, updateDownloaded, updateTotal } = wrapper.vm.update
    const counts = () => [updatePhase.value, updateDownloaded.value, updateTotal.value]
    const steps = [
      [phase('checking'), ['checking', 0, null]],
      [phase('downloading'), ['downloading', 0, null]],
      [progress(65536, 327680), ['downloading', 65536, 327680]],
      [progress(327680, null), ['downloading', 327680, null]],
      [phase('downloading'), ['downloading', 0, null]],
      [progress(100, 800), ['downloading', 100, 800]],
      [finished(null, null, null, null), ['downloading', 800, 800]],
      [finished('full', 900, null, 0), ['downloading', 900, 800]],
      [finished('compressed-full', 300, 1200, 900), ['downloading', 300, 1200]],
    ]
    for (const [message, expected] of steps) {
      await install.send(message)
      expect([message, counts()]).toEqual([message, expected])
    }
  })
})
