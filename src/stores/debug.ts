/**
 * The in-memory log every part of the front end writes to (newest first, at most 100
 * entries). Each entry also goes to the web view's console and, through `write_log`, to the
 * host's log file.
 */
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { writeLog } from '@/bridge/native-commands'

export type LogLevel = 'info' | 'warn' | 'error' | 'debug'

export interface LogEntry {
  id: number
  timestamp: string
  level: LogLevel | string
  message: string
  data: string | null
}

export const MAX_LOG_ENTRIES = 100

function dataText(data: unknown): string | null {
  if (data === null || data === undefined) return null
  if (typeof data === 'string') return data
  try {
    return JSON.stringify(data, null, 2) ?? String(data)
  } catch {
    return String(data)
  }
}

function printToConsole(level: string, message: string, data: string | null): void {
  const line = `[${level.toUpperCase()}] ${message}`
  const printer =
    level === 'error' ? console.error : level === 'warn' ? console.warn : level === 'debug' ? console.debug : console.log
  printer(line, data ?? '')
}

export const useDebugStore = defineStore('debug', () => {
  // Entries never change once written: the list is replaced, never made deeply reactive.
  const logs = shallowRef<readonly LogEntry[]>([])
  const currentConfig = shallowRef<unknown>(null)
  const enabled = ref(false)

  const formattedConfig = computed(() =>
    currentConfig.value === null || currentConfig.value === undefined
      ? null
      : JSON.stringify(currentConfig.value, null, 2),
  )

  function addLog(level: LogLevel | string, message: string, data: unknown = null): void {
    const now = new Date()
    const entry: LogEntry = {
      id: now.getTime() + Math.random(),
      timestamp: now.toISOString(),
      level,
      message,
      data: dataText(data),
    }
    logs.value = [entry, ...logs.value].slice(0, MAX_LOG_ENTRIES)
    printToConsole(level, message, entry.data)
    const line = `[${entry.timestamp}] [${level.toUpperCase()}] ${message}`
    void writeLog(entry.data === null ? line : `${line} ${entry.data}`)
  }

  const info = (message: string, data: unknown = null) => addLog('info', message, data)
  const warn = (message: string, data: unknown = null) => addLog('warn', message, data)
  const error = (message: string, data: unknown = null) => addLog('error', message, data)
  const debug = (message: string, data: unknown = null) => addLog('debug', message, data)

  function setCurrentConfig(config: unknown): void {
    currentConfig.value = config
  }

  function clearLogs(): void {
    logs.value = []
  }

  function toggleDebug(): void {
    enabled.value = !enabled.value
  }

  return { logs, currentConfig, enabled, formattedConfig, addLog, info, warn, error, debug, setCurrentConfig, clearLogs, toggleDebug }
})
