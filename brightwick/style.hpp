// The dashboard's style sheet: 40 rules, one a line, indented 8 spaces.
#pragma once

namespace brightwick {

// Adjacent literals join into one string, which the page sets between its style tags. The line
// ends and the eight-space indent are part of the output, and the page test counts lines by them,
// so adding or removing a rule changes that count. The badge- classes are matched against a
// crate's state in lower case, as "Up-To-Date" gives badge-up-to-date; a state without its own
// rule keeps the shape from .badge but gets no colour from here. Event items take their border
// colour in the same way from running, built or resolved, with the grey of .event-item as the
// default.
inline constexpr const char* kStyleRules =
    "        body {font-family: system-ui, sans-serif; background: #0f172a; color: #e2e8f0; margin: 0; padding: 20px;}\n"
    "        .container {max-width: 1400px; margin: 0 auto;}\n"
    "        .header {background: linear-gradient(135deg, #f97316 0%, #dc2626 100%); color: white; padding: 2rem; border-radius: 8px; margin-bottom: 2rem;}\n"
    "        .header h1 {margin: 0; font-size: 2rem;}\n"
    "        .live-status-row {display: flex; gap: 1rem; margin: 1rem 0; align-items: center;}\n"
    "        .dot {width: 12px; height: 12px; border-radius: 50%; background: #22c55e; animation: pulse 2s infinite ease-in-out;}\n"
    "        @keyframes pulse {0% {opacity: 1;} 50% {opacity: 0.5;} 100% {opacity: 1;}}\n"
    "        .grid {display: grid; grid-template-columns: repeat(auto-fit, minmax(280px, 1fr)); gap: 1rem; margin: 2rem 0;}\n"
    "        .card {background: #1e293b; padding: 1.5rem; border-radius: 8px; border: 1px solid #334155; min-height: 200px;}\n"
    "        .card h3 {margin: 0 0 1rem 0; color: #f8fafc;}\n"
    "        .status-badges {display: flex; flex-wrap: wrap; gap: 0.5rem; margin: 0.5rem 0;}\n"
    "        .badge {padding: 4px 10px; border-radius: 4px; font-size: 0.8rem; font-weight: bold; text-transform: uppercase; white-space: nowrap;}\n"
    "        .badge-running {background: #fbbf24; color: #000;}\n"
    "        .badge-built {background: #22c55e; color: #fff;}\n"
    "        .badge-up-to-date {background: #6b7280; color: #fff;}\n"
    "        .badge-pending {background: #dc2626; color: #fff;}\n"
    "        .badge-resolving {background: #3b82f6; color: #fff;}\n"
    "        .badge-unknown {background: #475569; color: #fff;}\n"
    "        .crate-card {background: #0f172a; padding: 1rem; border-radius: 6px; margin-bottom: 0.5rem; border: 1px solid #334155;}\n"
    "        .crate-name {font-weight: bold; color: #f8fafc; font-size: 0.9rem;}\n"
    "        .crate-meta {font-size: 0.8rem; color: #94a3b8; margin-top: 0.25rem;}\n"
    "        .timeline-track {background: #0f172a; border-radius: 8px; padding: 1rem; height: 500px; overflow-y: auto; border: 1px solid #334155;}\n"
    "        .controls {background: #0f172a; padding: 1rem; border-radius: 8px; margin: 1rem 0; border: 1px solid #334155;}\n"
    "        button {background: #f97316; color: white; border: none; padding: 8px 16px; border-radius: 4px; cursor: pointer; margin: 4px;}\n"
    "        button:hover {background: #ea580c;}\n"
    "        button:disabled {opacity: 0.5; cursor: not-allowed;}\n"
    "        .event-item {padding: 8px; margin: 4px 0; background: #0f172a; border-radius: 4px; font-size: 0.85rem; border-left: 3px solid #334155; overflow-x: auto; white-space: pre-wrap;}\n"
    "        .event-item.running {border-left-color: #fbbf24;}\n"
    "        .event-item.built {border-left-color: #22c55e;}\n"
    "        .event-item.resolved {border-left-color: #3b82f6;}\n"
    "        .event-indicator {position: fixed; top: 10px; right: 10px; background: #1e293b; padding: 6px 12px; border-radius: 4px; font-size: 0.75rem; border: 1px solid #334155; color: #94a3b8;}\n"
    "        .metrics-grid {display: grid; grid-template-columns: repeat(auto-fit, minmax(200px, 1fr)); gap: 1rem; margin: 1rem 0;}\n"
    "        .metric {background: #0f172a; padding: 1rem; border-radius: 6px; border: 1px solid #334155;}\n"
    "        .metric-label {color: #94a3b8; font-size: 0.8rem; text-transform: uppercase; margin-bottom: 0.5rem;}\n"
    "        .metric-value {font-size: 1.5rem; font-weight: bold; color: #f8fafc;}\n"
    "        .daemon-indicator {display: inline-block; width: 8px; height: 8px; border-radius: 50%; margin-left: 8px; animation: blink 1s infinite;}\n"
    "        @keyframes blink {0%, 100% {opacity: 1;} 50% {opacity: 0.3;}}\n"
    "        .daemon-conn-ok {background: #22c55e;}\n"
    "        .daemon-conn-error {background: #dc2626;}\n"
    "        .refresh-indicator {font-size: 0.75rem; color: #64748b;}\n";

}  // namespace brightwick
