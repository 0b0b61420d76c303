// The display tables and helpers as plain functions: the rows of each table that the page tests do
// not reach already, the forms a code can arrive in, and the values that are no moment, no text or
// no number.
import { describe, expect, test } from 'vitest'
import {
  historyMeterWidth,
  itemStatusText,
  itemSubtitle,
  jobStatusText,
  localDateTime,
  localTimeOfDay,
  messageOf,
  normalizedStatus,
  phaseClassOf,
  phaseTextOf,
  roundedPercent,
  serviceTextOf,
  shortId,
  statusClass,
  trimWhiteSpace,
  updatePhaseTextOf,
} from '../src/display.js'

describe('connection phase', () => {
  test.each([
    ['online', '', 'online'], // the text compares exactly
    ['constructor', '', 'constructor'], // not a key of the table's prototype
    [undefined, '', ''],
  ])('%j reads %j with the dot class %j', (phase, text, dot) => {
    expect(phaseTextOf(phase)).toBe(text)
    expect(phaseClassOf(phase)).toBe(dot)
  })
})

describe('service state', () => {
  test.each([
    [{ available: true, reasonCode: 'SERVICE_STOPPED' }, '服务可用'],
    [{ available: false, reasonCode: 'SERVICE_RESTING' }, '服务休息中'],
    [{ available: false, reasonCode: 'QUEUE_FULL' }, '排队队列已满'],
    [{ available: false, reasonCode: ' QUEUE_FULL' }, '服务繁忙'],
    [{ available: false, reasonCode: 'toString' }, '服务繁忙'],
    [{ available: 'true' }, '服务繁忙'],
  ])('%o reads %s', (service, text) => {
    expect(serviceTextOf(service)).toBe(text)
  })
})

describe('job status', () => {
  test.each([
    ['ACCEPTING', '正在接收'],
    ['ACCEPTED', '已接收'],
    ['QUEUED', '排队中'],
    ['RUNNING', '执行中'],
    ['COMPLETED', '已完成'],
    ['UNKNOWN', '状态未知'],
    ['\u3000queued\n', '排队中'],
    ['Queue_Expired', '排队超时'],
    ['FAILED', '状态未知'],
    ['', '状态未知'],
    [null, '状态未知'],
  ])('%j reads %s', (status, text) => {
    expect(jobStatusText(status)).toBe(text)
  })
})

describe('item status', () => {
  test.each([
    ['FAILED_QUOTA', '额度不足，已停止后续解析'],
    ['FAILED', '解析失败'],
    ['failed_timeout', '解析失败'],
    ['PENDING', '等待处理'],
    ['RESERVED', '已分配解析资源'],
    ['DISPATCHED', '已下发解析任务'],
    ['RUNNING', '解析中'],
    ['INDEXING', '正在整理结果'],
    ['UNKNOWN', '状态未知'],
    ['SUCCEEDED', '状态未知'],
    ['hasOwnProperty', '状态未知'],
    [undefined, '状态未知'],
  ])('%j reads %s', (status, text) => {
    expect(itemStatusText(status)).toBe(text)
  })

  test.each([
    [{ status: 'FAILED_PARSE', title: '夏季连衣裙' }, '夏季连衣裙'],
    [{ status: 'SUCCEEDED_DEVICE' }, '等待解析'],
    [{ status: 'SUCCEEDED_DEVICE', title: '' }, '等待解析'],
    [{ status: 'SUCCEEDED_DEVICE', title: null }, '等待解析'],
    [{ status: 'FAILED_PARSE' }, ''],
    [{ status: ' failed_quota ', title: '' }, ''],
  ])('the second line of %o is %j', (item, line) => {
    expect(itemSubtitle(item)).toBe(line)
  })
})

describe('status colour', () => {
  test.each([
    ['SUCCEEDED_CACHE', 'success'],
    ['SUCCEEDED', 'success'],
    ['COMPLETED', 'success'],
    ['FAILED_QUOTA', 'failed'],
    ['FAILED', 'failed'],
    ['PACKAGE_FAILED', 'failed'],
    ['QUEUE_EXPIRED', 'failed'],
    ['CANCELLED', 'failed'],
    ['CANCELLED_BY_CLIENT', 'running'],
    ['failed_quota', 'running'], // the colour takes the status as received
    [' COMPLETED', 'running'],
    ['QUEUED', 'running'],
    [undefined, 'running'],
  ])('%j is %s', (status, colour) => {
    expect(statusClass(status)).toBe(colour)
  })
})

describe('update phase', () => {
  test.each([
    ['checking', null, '正在选择安全更新路径…'],
    ['downloading', null, '正在下载更新数据…'],
    ['downloading', 0, '正在下载更新数据 0%'],
    ['downloading', 42, '正在下载更新数据 42%'],
    ['reconstructing', 42, '正在应用增量并重建完整安装包…'],
    ['verifying', null, '正在校验完整安装包与发布签名…'],
    ['installing', 100, '校验通过，正在启动覆盖安装…'],
    ['finished', 100, ''],
    ['Checking', null, ''],
  ])('%s at %j reads %j', (phase, percent, text) => {
    expect(updatePhaseTextOf(phase, percent)).toBe(text)
  })
})

describe('white space and status form', () => {
  test.each([
    ['  a b  ', 'a b'],
    ['\u3000\u00a0\u2028key\u2029\u0085\t', 'key'],
    ['\u200bkey', '\u200bkey'], // a zero-width space is no White_Space
    [null, ''],
    [12, '12'],
  ])('trimmed %j is %j', (text, trimmed) => {
    expect(trimWhiteSpace(text)).toBe(trimmed)
  })

  test.each([
    [' failed_quota ', 'FAILED_QUOTA'],
    ['Running', 'RUNNING'],
    ['ñ_queued', 'ñ_QUEUED'], // only ASCII letters change case
  ])('%j compares as %j', (status, form) => {
    expect(normalizedStatus(status)).toBe(form)
  })
})

describe('numbers and moments', () => {
  test.each([
    [1, 8, 13],
    [57, 200, 29],
    [1, 200, 1],
    [0, 7, 0],
    [250, 200, 125],
    [1.5, 3, 50],
    [0.125, 1, 13],
  ])('%j of %j is %j%%', (part, whole, percent) => {
    expect(roundedPercent(part, whole)).toBe(percent)
  })

  // The history bar is not rounded, and a job without items is empty rather than NaN% full.
  test.each([
    [3, 4, '75%'],
    [1, 3, '33.33333333333333%'],
    [0, 0, '0%'],
    [5, 5, '100%'],
  ])('%j of %j fills the history bar to %s', (completedCount, totalCount, width) => {
    expect(historyMeterWidth({ completedCount, totalCount })).toBe(width)
  })

  test.each([
    ['0a1b2c3d-1111-4222-8333-444455556666', '0a1b2c3d'],
    ['short', 'short'],
    ['𝒜𝒝𝒞𝒟𝒠𝒡𝒢𝒣𝒤', '𝒜𝒝𝒞𝒟𝒠𝒡𝒢𝒣'], // characters, not UTF-16 units
    [undefined, ''],
  ])('the short form of %j is %j', (jobId, short) => {
    expect(shortId(jobId)).toBe(short)
  })

  test('a moment reads in the local form; a text that is no moment reads as it came', () => {
    const moment = '2026-12-16T09:15:00.5+00:00'
    expect(localDateTime(moment)).toBe(new Date(moment).toLocaleString())
    expect(localTimeOfDay(moment)).toBe(new Date(moment).toLocaleTimeString())
    expect(localDateTime('明天')).toBe('明天')
    expect(localTimeOfDay('soon')).toBe('soon')
  })
})

describe('message of a failed command', () => {
  test.each([
    ['the text itself', '服务请求失败，请稍后重试', '服务请求失败，请稍后重试'],
    ['an empty text', '', ''],
    ['an error object', new Error('网络不可用'), '网络不可用'],
    ['an object with a message', { message: '额度不足' }, '额度不足'],
    ['a message that is no text', { message: 42 }, '操作失败，请稍后重试'],
    ['null', null, '操作失败，请稍后重试'],
    ['a number', 500, '操作失败，请稍后重试'],
    ['nothing', undefined, '操作失败，请稍后重试'],
  ])('%s', (_, error, text) => {
    expect(messageOf(error)).toBe(text)
  })
})
