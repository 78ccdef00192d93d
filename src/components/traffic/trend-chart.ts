/**
 * The traffic trend of the last days as an area chart: the figures in MB when the busiest day
 * stayed under 1 GB, else in GB; download then upload; colours that follow the theme.
 */
import type { ApexOptions } from 'apexcharts'
import dayjs from 'dayjs'
import { recordsOf } from '@/display/traffic'

export type ChartUnit = 'MB' | 'GB'

export const DOWNLOAD_COLOR = '#3B82F6'
export const UPLOAD_COLOR = '#10b981'

export interface TrendDay {
  label: string
  totalGb: number
  uploadGb: number
  downloadGb: number
}

export interface Trend {
  unit: ChartUnit
  categories: string[]
  download: number[]
  upload: number[]
  days: TrendDay[]
}

/** Bytes as gigabytes; anything but a finite amount counts as 0. */
function gigabytes(bytes: unknown): number {
  return typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes / 1024 / 1024 / 1024 : 0
}

const round2 = (value: number): number => Math.round(value * 100) / 100

/** Month/day without leading zeros in local time ("3/7"); the text itself when it does not parse. */
export function dayLabel(date: unknown): string {
  const parsed = typeof date === 'string' || typeof date === 'number' ? dayjs(date) : null
  if (parsed?.isValid()) return `${parsed.month() + 1}/${parsed.date()}`
  return typeof date === 'string' ? date : ''
}

/** The chart's figures from `daily_trend`, in the order received; null when there are no days. */
export function buildTrend(dailyTrend: unknown): Trend | null {
  const entries = recordsOf(dailyTrend)
  if (entries.length === 0) return null
  const days = entries.map((entry) => ({
    label: dayLabel(entry.date),
    totalGb: gigabytes(entry.total_bytes),
    uploadGb: gigabytes(entry.uplink_bytes),
    downloadGb: gigabytes(entry.downlink_bytes),
  }))
  const largest = Math.max(...days.map((day) => day.totalGb))
  const unit: ChartUnit = largest > 0 && largest < 1 ? 'MB' : 'GB'
  const scale = unit === 'MB' ? 1024 : 1
  return {
    unit,
    categories: days.map((day) => day.label),
    download: days.map((day) => round2(day.downloadGb * scale)),
    upload: days.map((day) => round2(day.uploadGb * scale)),
    days,
  }
}

/** A value-axis label: no decimals in MB, two in GB, then the unit. */
export function axisLabel(value: number, unit: ChartUnit): string {
  return `${value.toFixed(unit === 'MB' ? 0 : 2)} ${unit}`
}

export interface ChartPalette {
  grid: string
  label: string
  tooltipBackground: string
  tooltipBorder: string
  tooltipText: string
}

export const PALETTES: Record<'dark' | 'light', ChartPalette> = {
  dark: { grid: '#374151', label: '#9ca3af', tooltipBackground: '#1f2937', tooltipBorder: '#374151', tooltipText: '#ffffff' },
  light: { grid: '#e2e8f0', label: '#64748b', tooltipBackground: '#ffffff', tooltipBorder: '#e2e8f0', tooltipText: '#0f172a' },
}

export interface TooltipLabels {
  download: string
  upload: string
  total: string
  totalUpload: string
  totalDownload: string
}

const gbText = (gb: number): string => `${gb.toFixed(2)} GB`

/**
 * The tooltip of one day as elements (never markup, so nothing the service sends is parsed):
 * the date, the day's total, then its upload and download, all in GB whatever the axis unit.
 */
export function tooltipElement(day: TrendDay, labels: TooltipLabels, palette: ChartPalette): HTMLElement {
  const box = document.createElement('div')
  box.className = 'traffic-tooltip'
  box.style.backgroundColor = palette.tooltipBackground
  box.style.border = `1px solid ${palette.tooltipBorder}`
  box.style.color = palette.tooltipText
  const line = (label: string, value: string, className: string) => {
    const row = document.createElement('div')
    row.className = className
    const name = document.createElement('span')
    name.textContent = label
    const figure = document.createElement('span')
    figure.className = 'font-mono-num'
    figure.textContent = value
    row.append(name, figure)
    return row
  }
  const title = document.createElement('div')
  title.className = 'traffic-tooltip-title'
  title.textContent = day.label
  box.append(
    title,
    line(labels.total, gbText(day.totalGb), 'traffic-tooltip-row'),
    line(labels.totalUpload, gbText(day.uploadGb), 'traffic-tooltip-row traffic-tooltip-up'),
    line(labels.totalDownload, gbText(day.downloadGb), 'traffic-tooltip-row traffic-tooltip-down'),
  )
  return box
}

/** The chart's options: smooth areas, dashed grid, no toolbar, zoom, legend or data labels. */
export function trendChartOptions(
  trend: Trend,
  theme: 'dark' | 'light',
  labels: TooltipLabels,
  fontFamily: string,
): ApexOptions {
  const palette = PALETTES[theme]
  const axisText = { colors: palette.label, fontSize: '12px', fontFamily }
  return {
    chart: {
      type: 'area',
      height: '100%',
      background: 'transparent',
      fontFamily,
      toolbar: { show: false },
      zoom: { enabled: false },
      animations: { enabled: true },
    },
    series: [
      { name: labels.download, data: trend.download },
      { name: labels.upload, data: trend.upload },
    ],
    colors: [DOWNLOAD_COLOR, UPLOAD_COLOR],
    stroke: { curve: 'smooth', width: 2 },
    fill: { type: 'gradient', gradient: { shadeIntensity: 1, opacityFrom: 0.4, opacityTo: 0.1, stops: [0, 100] } },
    dataLabels: { enabled: false },
    legend: { show: false },
    grid: {
      borderColor: palette.grid,
      strokeDashArray: 4,
      xaxis: { lines: { show: true } },
      yaxis: { lines: { show: true } },
    },
    xaxis: {
      categories: trend.categories,
      axisBorder: { show: false },
      axisTicks: { show: false },
      labels: { style: axisText },
      tooltip: { enabled: false },
      crosshairs: { stroke: { color: palette.grid, dashArray: 4 } },
    },
    yaxis: {
      axisBorder: { show: false },
      axisTicks: { show: false },
      labels: { style: axisText, formatter: (value: number) => axisLabel(value, trend.unit) },
    },
    tooltip: {
      shared: true,
      intersect: false,
      custom: ({ dataPointIndex }) => {
        const day = trend.days[dataPointIndex]
        return day ? tooltipElement(day, labels, palette) : null
      },
    },
  }
}
