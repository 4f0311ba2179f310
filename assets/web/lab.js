// Nelvar browser console: the network lab's page functions in their simplest form, for a
// build without the lab: no lab state, no router chip, and a lab window that says so.
'use strict';

const LAB = { st: null };

// A lab call with the primary's token; any failure reads as a lost connection.
async function labCall(op, body) {
  try {
    const r = await post(S.base + '/lab/' + op + '?t=' + encodeURIComponent(S.labT || ''), Object.assign({ t: S.labT }, body || {}));
    return r && typeof r === 'object' ? r : { error: 'connection lost' };
  } catch (e) {
    return { error: 'connection lost' };
  }
}

function renderRouterChip() {
  const chip = $('#routerChip');
  if (chip) chip.hidden = true;
}

function routerChipMenu() {}

function reloginCurrent() {
  backToLogin(EXPIRED);
}

function closeAllDesks() {
  S.desks = {};
  S.base = '';
  S.rid = null;
  S.labT = null;
  S.primaryCred = null;
  LAB.st = null;
}

function openLab() {
  return openWin('lab', 'Network Lab', { w: 420, h: 150 }, (win) => {
    win.global = true;
    win.body.append(h('p', { class: 'note' }, 'The network lab is not in this build.'));
  });
}
