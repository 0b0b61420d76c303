// Signing in and out, the frame around the views, and the header's update button.
import { describe, expect, test, vi } from 'vitest'
import { answer, callsOf, emit } from './fake-core.js'
import {
  SIGNED_OUT,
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

const submitLogin = async (key) => {
  await wrapper.find('#api-key').setValue(key)
  await wrapper.find('form.login-card').trigger('submit')
  await settle()
}

describe('sign-in', () => {
  test('the login form', async () => {
    wrapper = await mountApp()
    const field = wrapper.find('#api-key')
    expect(field.attributes()).toMatchObject({ type: 'password', autocomplete: 'off', placeholder: '输入授权 Key' })
    expect(text(wrapper, 'label[for="api-key"]')).toBe('Sarnoke Key')
    expect(wrapper.find('.remember-option input').element.checked).toBe(true)
    expect(text(wrapper, '.remember-option')).toBe('记住登录 Key，下次自动登录')
    expect(text(wrapper, '.login-copy .pill')).toBe('安全实时通道')
    expect(wrapper.find('.login-copy h2').html()).toContain('使用你的 Sarnoke Key<br>接入分布式解析服务')
    expect(text(wrapper, '.login-copy p')).toMatch(
      /；勾选记住后，将由 Windows 凭据管理器安全保存，不会写入前端存储、SQLite 或日志。登录后客户端会自动建立 WSS 实时通道。$/,
    )
  })

  test.each(['', '   ', '\u3000\t\u0085'])('a Key of white space only (%j) sends nothing', async (key) => {
    wrapper = await mountApp()
    wrapper.vm.infoText = '旧消息'
    await submitLogin(key)
    expect(callsOf('login')).toHaveLength(0)
    expect(text(wrapper, '.toast span')).toBe('请输入 Key')
  })

  test.each([
    [true, '登录成功，Key 已安全保存，正在建立实时通道'],
    [false, '登录成功，正在建立实时通道'],
  ])('remember %s: trimmed Key sent, field cleared, jobs loaded', async (remember, message) => {
    const mine = job({ status: 'COMPLETED' })
    wrapper = await mountApp({ answers: { login: () => online() } })
    answer('list_jobs', () => [mine])
    await wrapper.find('.remember-option input').setValue(remember)
    await submitLogin('\u00a0 sk-live-secret \n')
    expect(callsOf('login')).toEqual([{ command: 'login', args: { apiKey: 'sk-live-secret', rememberKey: remember } }])
    expect(wrapper.vm.keyText).toBe('')
    expect(wrapper.vm.jobList).toEqual([mine])
    expect(wrapper.find('.login-layout').exists()).toBe(false)
    expect(text(wrapper, '.toast span')).toBe(message)
  })

  test('a refused login keeps the Key field and the login view', async () => {
    wrapper = await mountApp({ answers: { login: () => Promise.reject('Key 无效或已停用') } })
    await submitLogin('wrong-key')
    expect(text(wrapper, '.toast span')).toBe('Key 无效或已停用')
    expect(wrapper.vm.keyText).toBe('wrong-key')
    expect(wrapper.find('.login-layout').exists()).toBe(true)
    expect(wrapper.find('.login-card button').attributes('disabled')).toBeUndefined()
  })

  // The core reads a reply's snapshot before the channel comes online, and the event it sends for
  // that change can reach the page before the reply: the page must not go back to "connecting".
  const connecting = () => ({ ...online(), connectionPhase: 'CONNECTING' })
  const overtaken = () => {
    emit({ kind: 'snapshot', snapshot: online() })
    return connecting()
  }
  test.each([
    ['sign-in overtaken by an event', 'login', overtaken, '实时通道已就绪'],
    ['remembered sign-in overtaken by an event', 'login_remembered', overtaken, '实时通道已就绪'],
    ['sign-in without an event meanwhile', 'login', connecting, '连接中'],
  ])('%s', async (_, command, handler, phase) => {
    wrapper = await mountApp({ answers: { [command]: handler } })
    if (command === 'login') await submitLogin('sk-live-secret')
    expect(wrapper.find('.status-strip').exists()).toBe(true)
    expect(text(wrapper, '.sidebar-foot strong')).toBe(phase)
  })

  test('a failed job list after sign-in leaves the user signed in with an empty Key field', async () => {
    wrapper = await mountApp({ answers: { login: () => online() } })
    answer('list_jobs', () => Promise.reject('本地任务数据库操作失败'))
    await submitLogin('sk-live-secret')
    expect(wrapper.find('.status-strip').exists()).toBe(true)
    expect(wrapper.vm.keyText).toBe('')
    expect(text(wrapper, '.toast span')).toBe('本地任务数据库操作失败')
  })
})

describe('sign-out', () => {
  test('clears the jobs, the link field and the remember choice, and keeps the view', async () => {
    wrapper = await mountApp({
      snapshot: online(),
      jobs: [job()],
      answers: { normalize_input: () => parsedOf(ids(3)), logout: () => ({ ...SIGNED_OUT }) },
    })
    await typeLinks(wrapper, 'links')
    await wrapper.findAll('.nav button')[1].trigger('click')
    await buttonByText(wrapper, '退出').trigger('click')
    await settle()
    expect(wrapper.find('.login-layout').exists()).toBe(true)
    expect(wrapper.vm.jobList).toEqual([])
    expect(wrapper.vm.inputText).toBe('')
    expect(wrapper.vm.parsed).toEqual(parsedOf([]))
    expect(wrapper.find('.remember-option input').element.checked).toBe(false)
    expect(wrapper.vm.view).toBe('history')
    // The next sign-in shows the view last chosen.
    emit({ kind: 'snapshot', snapshot: online() })
    await settle()
    expect(text(wrapper, 'h1')).toBe('历史任务')
  })

  test('closes open dialogs; a failure keeps the signed-in state', async () => {
    wrapper = await mountApp({
      snapshot: online(),
      jobs: [job({ status: 'QUEUED' })],
      answers: { logout: () => Promise.reject('服务请求失败，请稍后重试') },
    })
    await wrapper.find('.queue-banner button').trigger('click')
    expect(wrapper.find('.danger-dialog').exists()).toBe(true)
    await buttonByText(wrapper, '退出').trigger('click')
    await settle()
    expect(wrapper.find('.modal-backdrop').exists()).toBe(false)
    expect(wrapper.find('.status-strip').exists()).toBe(true)
    expect(wrapper.vm.jobList).toHaveLength(1)
    expect(text(wrapper, '.toast span')).toBe('服务请求失败，请稍后重试')
  })

  test('"退出" stays enabled while busy', async () => {
    wrapper = await mountApp({ snapshot: online(), jobs: [job({ packageId: 'p' })] })
    answer('download_package', () => new Promise(() => {}))
    await buttonByText(wrapper, '下载已校验 .tolv 包').trigger('click')
    expect(buttonByText(wrapper, '退出').attributes('disabled')).toBeUndefined()
    expect(wrapper.findAll('.nav button').every((b) => b.attributes('disabled') === undefined)).toBe(true)
  })
})

describe('frame', () => {
  test.each([
    ['SIGNED_OUT', '未登录', 'signed_out'],
    ['CONNECTING', '连接中', 'connecting'],
    ['ONLINE', '实时通道已就绪', 'online'],
    ['RECONNECTING', '正在重连', 'reconnecting'],
    ['OFFLINE', '已离线', 'offline'],
    ['DRAINING', '', 'draining'],
  ])('phase %s reads %j with the dot %s', async (connectionPhase, shown, dot) => {
    wrapper = await mountApp({ snapshot: { ...online(), connectionPhase } })
    expect(text(wrapper, '.sidebar-foot strong')).toBe(shown)
    expect(wrapper.find('.connection-dot').classes()).toEqual(['connection-dot', dot])
    expect(text(wrapper, '.sidebar-foot small')).toBe(SIGNED_OUT.clientInstanceId)
  })

  // The line under the state and the ready colour follow `available` being exactly true.
  const TAKING = '可以提交新任务'
  const NOT_TAKING = '实时通道保持，暂不接收新任务'
  test.each([
    [{ available: true }, '服务可用', TAKING],
    [{ available: false, reasonCode: 'SERVICE_STOPPED' }, '服务已停止', NOT_TAKING],
    [{ available: false, reasonCode: 'SERVICE_DEGRADED' }, '服务维护中', NOT_TAKING],
    [{ available: false, reasonCode: 'CONFIG_INVALID' }, '服务配置异常', NOT_TAKING],
    [{ available: false, reasonCode: 'service_resting' }, '服务繁忙', NOT_TAKING],
    [{ available: false }, '服务繁忙', NOT_TAKING],
    [{ available: 1 }, '服务繁忙', NOT_TAKING],
  ])('service %o reads %s', async (service, shown, hint) => {
    wrapper = await mountApp({ snapshot: online(service) })
    expect(text(wrapper, '.service-state strong')).toBe(shown)
    expect(text(wrapper, '.service-state small')).toBe(hint)
    expect(wrapper.find('.service-state').classes('ready')).toBe(hint === TAKING)
  })

  test('open dialogs are layered in the order over-limit, withdrawal (the later on top)', async () => {
    const queued = job({ status: 'QUEUED' })
    wrapper = await mountApp({ snapshot: online(), jobs: [queued], remembered: null })
    wrapper.vm.infoText = '提示'
    wrapper.vm.limitDialogOpen = true
    wrapper.vm.cancelTarget = queued
    await settle()
    const layers = [...wrapper.element.querySelectorAll('.modal-backdrop, .toast')]
    expect(layers.map((layer) => layer.querySelector('h2')?.id ?? layer.className)).toEqual([
      'limit-dialog-title',
      'queue-cancel-title',
      'toast',
    ])
  })

  test('navigation switches the view and the title', async () => {
    wrapper = await mountApp({ snapshot: online(), jobs: [job(), job()] })
    const [submit, history] = wrapper.findAll('.nav button')
    expect(submit.element.textContent).toBe('+新建任务 ')
    expect(history.text()).toBe('◷历史任务 2')
    expect(submit.classes()).toContain('active')
    await history.trigger('click')
    expect(history.classes()).toContain('active')
    expect(submit.classes()).not.toContain('active')
    expect(wrapper.find('.history.panel').exists()).toBe(true)
    expect(wrapper.find('.content-grid').exists()).toBe(false)
  })

  test('the header: eyebrow, Key chip and the update button signed in and out', async () => {
    wrapper = await mountApp()
    expect(text(wrapper, '.eyebrow')).toBe('SECURE COLLECTION DELIVERY')
    expect(wrapper.find('.key-chip').exists()).toBe(false)
    const trigger = wrapper.find('.header-actions > button.update-trigger')
    expect(trigger.element.textContent).toBe(' 检查更新')
    emit({ kind: 'snapshot', snapshot: online() })
    await settle()
    const actions = wrapper.find('.header-actions').element.children
    expect([...actions].map((e) => e.className)).toEqual(['ghost update-trigger', 'key-chip', 'ghost'])
  })
})

describe('update check', () => {
  const offer = { version: '0.1.5', currentVersion: '0.1.4', notes: '' }

  test('from the button: nothing newer shows the up-to-date message', async () => {
    wrapper = await mountApp()
    await advance(1200)
    await wrapper.find('.update-trigger').trigger('click')
    await settle()
    expect(callsOf('check_update')).toHaveLength(2)
    expect(text(wrapper, '.toast span')).toBe('当前 0.1.4 已是最新版')
  })

  test('an offer found marks the button; a later failure keeps it', async () => {
    wrapper = await mountApp({ answers: { check_update: () => offer } })
    await advance(1200)
    expect(wrapper.vm.updateDialogOpen).toBe(true)
    const trigger = wrapper.find('.update-trigger')
    expect(trigger.find('.update-dot').exists()).toBe(true)
    expect(trigger.element.textContent).toBe(' 更新到 0.1.5')
    answer('check_update', () => Promise.reject('更新服务不可用'))
    await trigger.trigger('click')
    await settle()
    expect(text(wrapper, '.toast span')).toBe('更新服务不可用')
    expect(trigger.element.textContent).toBe(' 更新到 0.1.5')
  })

  test('while a check runs the button waits and reads checking', async () => {
    let release
    wrapper = await mountApp({ answers: { check_update: () => new Promise((r) => (release = r)) } })
    await wrapper.find('.update-trigger').trigger('click')
    expect(wrapper.find('.update-trigger').element.textContent).toBe(' 正在检查…')
    expect(wrapper.find('.update-trigger').attributes('disabled')).toBeDefined()
    await advance(1200) // the silent check finds one in flight and does nothing
    expect(callsOf('check_update')).toHaveLength(1)
    release(null)
    await settle()
    expect(wrapper.find('.update-trigger').attributes('disabled')).toBeUndefined()
  })

  test('a silent check that fails shows nothing', async () => {
    wrapper = await mountApp({ answers: { check_update: () => Promise.reject('更新服务不可用') } })
    await advance(1200)
    expect(callsOf('check_update')).toHaveLength(1)
    expect(wrapper.find('.toast').exists()).toBe(false)
  })

  test('a build without online update calls nothing', async () => {
    wrapper = await mountApp({ runtime: { currentVersion: '0.1.4', configured: false } })
    await advance(1200)
    expect(wrapper.find('.toast').exists()).toBe(false)
    await wrapper.find('.update-trigger').trigger('click')
    await settle()
    expect(callsOf('check_update')).toHaveLength(0)
    expect(text(wrapper, '.toast span')).toBe('当前构建未配置在线更新，请安装正式发布版本')
  })
})
