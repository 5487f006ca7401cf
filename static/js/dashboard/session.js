// Signing out.

import { fetchJson } from './api.js';
import { showError } from './dom.js';

export async function logout() {
    if (!confirm('确定要退出登录吗？')) {
        return;
    }
    let result;
    try {
        result = await fetchJson('/api/logout');
    } catch (error) {
        showError('退出失败: ' + error.message);
        return;
    }
    if (result.success === true) {
        window.location.href = '/login';
    } else {
        // The sign-out could not be stored: the session stays, and signing out may be tried again.
        showError(result.message);
    }
}
